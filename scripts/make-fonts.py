#!/usr/bin/python3
"""Regenerates the three embedded font subsets in assets/fonts/.

Sources are Debian's Noto fonts (fonts-noto-core, fonts-noto-mono). The subsets
keep exactly the characters receipts use, the horizontal-header metrics the
text layout relies on (1000 units per em, ascender 1069, descender -293, line
gap 0) and a blank missing glyph. Hinting and OpenType layout tables are dropped:
text is drawn unhinted, without kerning or ligatures.

Run from anywhere: ./scripts/make-fonts.py [noto-font-dir]
"""

import sys
from pathlib import Path

from fontTools import subset
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont
from fontTools.ttLib.tables._g_l_y_f import Glyph

NOTO_DIR = Path("/usr/share/fonts/truetype/noto")
OUT_DIR = Path(__file__).resolve().parent.parent / "assets" / "fonts"

SANS_CHARS = (
    list(range(0x20, 0x7F))
    + list(range(0xA0, 0x180))
    + list(range(0x2010, 0x2028))
    + list(range(0x2030, 0x203B))
    + [0x20AC, 0x2116, 0x2212]
)
MONO_CHARS = [c for c in SANS_CHARS if c != 0xAD] + list(range(0x2190, 0x2194))

# (source file, output file, characters, missing-glyph advance in font units)
FONTS = [
    ("NotoSans-Regular.ttf", "NotoSans-Regular.ttf", SANS_CHARS, 600),
    ("NotoSans-Bold.ttf", "NotoSans-Bold.ttf", SANS_CHARS, 589),
    ("NotoSansMono-Bold.ttf", "NotoSansMono-Bold.ttf", MONO_CHARS, 600),
]

EXPECTED_HHEA = (1000, 1069, -293, 0)


def add_minus(font):
    """Adds U+2212 as the horizontal bar of "+" on the same advance."""
    cmap = font.getBestCmap()
    if 0x2212 in cmap:
        return
    glyf = font["glyf"]
    plus_name = cmap[ord("+")]
    plus = glyf[plus_name]
    coords, ends, _ = plus.getCoordinates(glyf)
    if plus.numberOfContours != 1 or len(coords) != 12:
        sys.exit(f"unexpected outline for '+' in {font.reader.file.name}")
    # The plus is one 12-point contour; its bar spans the full width between
    # the two y values that occur most often.
    xs = [x for x, _ in coords]
    ys = sorted({y for _, y in coords}, key=lambda y: -sum(1 for _, cy in coords if cy == y))
    bottom, top = sorted(ys[:2])
    left, right = min(xs), max(xs)

    pen = TTGlyphPen(None)
    pen.moveTo((left, bottom))
    pen.lineTo((left, top))
    pen.lineTo((right, top))
    pen.lineTo((right, bottom))
    pen.closePath()
    minus = pen.glyph()

    name = "uni2212"
    order = font.getGlyphOrder() + [name]
    font.setGlyphOrder(order)
    glyf.setGlyphOrder(order)
    glyf[name] = minus
    advance, _ = font["hmtx"][plus_name]
    minus.recalcBounds(glyf)
    font["hmtx"][name] = (advance, minus.xMin)
    for table in font["cmap"].tables:
        if table.isUnicode():
            table.cmap[0x2212] = name


def blank_notdef(font, advance):
    font["glyf"][".notdef"] = Glyph()
    font["hmtx"][".notdef"] = (advance, 0)


def make(source, output, chars, notdef_advance):
    font = TTFont(source, recalcTimestamp=False)
    add_minus(font)
    blank_notdef(font, notdef_advance)

    options = subset.Options()
    options.layout_features = []
    options.drop_tables += ["GSUB", "GPOS", "GDEF", "DSIG", "gasp"]
    options.hinting = False
    options.notdef_glyph = True
    options.notdef_outline = False
    options.recalc_timestamp = False
    options.name_IDs = [0, 1, 2, 3, 4, 5, 6]
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=chars)
    subsetter.subset(font)

    metrics = (
        font["head"].unitsPerEm,
        font["hhea"].ascent,
        font["hhea"].descent,
        font["hhea"].lineGap,
    )
    if metrics != EXPECTED_HHEA:
        sys.exit(f"{source}: unexpected metrics {metrics}")
    covered = set(font.getBestCmap())
    if covered != set(chars):
        sys.exit(f"{source}: coverage differs: {sorted(covered ^ set(chars))}")
    if font["hmtx"][".notdef"][0] != notdef_advance:
        sys.exit(f"{source}: missing glyph advance not kept")

    font.save(output)
    print(f"{output}: {output.stat().st_size} bytes, {len(font.getGlyphOrder())} glyphs")


def main():
    src_dir = Path(sys.argv[1]) if len(sys.argv) > 1 else NOTO_DIR
    OUT_DIR.mkdir(parents=True, exist_ok=True)
    for source, output, chars, notdef in FONTS:
        make(src_dir / source, OUT_DIR / output, chars, notdef)


if __name__ == "__main__":
    main()
