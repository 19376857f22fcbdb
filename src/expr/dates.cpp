/*
 * Turns date values into local time and formats them with strftime-style specifiers. parse_date
 * accepts an RFC 3339 string, a local date-time, a bare day, or a count of seconds or
 * milliseconds. Strings go through a Cursor that reads digits and literals into Fields, and
 * valid() checks the calendar before any conversion. Instants become LocalDateTime through
 * local_from_epoch, which uses the process time zone via localtime_r. format_date walks the
 * format, writes each conversion from the tm fields, and expands composite specifiers by calling
 * itself on a fixed format.
 */
#include "expr/dates.hpp"

#include <array>
#include <cmath>
#include <limits>

namespace tp::expr {

namespace {

// Integers whose magnitude reaches this value are taken as milliseconds, smaller ones as seconds.
constexpr std::int64_t kMillisThreshold = 100'000'000'000;

// Rounds toward negative infinity, unlike the / operator: floor_div(-1500, 1000) gives -2 where
// plain division gives -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Counting from March puts the leap day at the end of the year, so January and February belong
  // to the previous year.
  y -= m <= 2 ? 1 : 0;
  // floor_div keeps the year of era nonnegative for years before 0.
  std::int64_t era = floor_div(y, 400);
  std::int64_t yoe = y - era * 400;
  // Day of year counted from March 1: month index 0 is March, and the formula sums the days of the
  // months before the given one.
  std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days; the last constant shifts the count so the epoch day is 0.
  return era * 146097 + doe - 719468;
}

bool leap(std::int64_t y) {
  // Every fourth year is leap, except centuries not divisible by 400.
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1–12; valid() checks the month before calling this.
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

struct Fields {
  std::int64_t year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Reads a string left to right; a failed match leaves the position where it was.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return pos_ == s_.size(); }
  bool literal(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool one_of(std::string_view chars, char* got = nullptr) {
    if (pos_ < s_.size() && chars.find(s_[pos_]) != std::string_view::npos) {
      if (got) *got = s_[pos_];
      ++pos_;
      return true;
    }
    return false;
  }
  // Between `min` and `max` decimal digits.
  bool digits(std::size_t min, std::size_t max, int& out) {
    std::size_t n = 0;
    int v = 0;
    // Reads greedily up to max digits: with min 1 and max 2, "7-" reads 7 and "123" reads 12.
    while (n < max && pos_ + n < s_.size() && s_[pos_ + n] >= '0' && s_[pos_ + n] <= '9') {
      v = v * 10 + (s_[pos_ + n] - '0');
      ++n;
    }
    // Too few digits consume nothing and leave out unchanged.
    if (n < min) return false;
    pos_ += n;
    out = v;
    return true;
  }
  void skip_digits() {
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9')
      ++pos_;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

bool valid(const Fields& f) {
  // Second 60 is accepted for a leap second; the lower bounds of hour, minute and second hold
  // because digits() reads only nonnegative numbers.
  return f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= days_in_month(f.year, f.month) &&
         f.hour <= 23 && f.minute <= 59 && f.second <= 60;
}

// The year always has exactly four digits; min_digits decides whether month and day may have one.
bool read_date(Cursor& c, Fields& f, std::size_t min_digits) {
  int year = 0;
  if (!c.digits(4, 4, year) || !c.literal('-') || !c.digits(min_digits, 2, f.month) ||
      !c.literal('-') || !c.digits(min_digits, 2, f.day)) {
    return false;
  }
  f.year = year;
  return true;
}

bool read_time(Cursor& c, Fields& f, std::size_t min_digits) {
  return c.digits(min_digits, 2, f.hour) && c.literal(':') && c.digits(min_digits, 2, f.minute) &&
         c.literal(':') && c.digits(min_digits, 2, f.second);
}

std::int64_t epoch_of(const Fields& f) {
  // A leap second reads as the last second of its minute.
  int second = std::min(f.second, 59);
  return days_from_civil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 + second;
}

std::optional<LocalDateTime> parse_rfc3339(std::string_view s) {
  Cursor c(s);
  Fields f;
  // The date and time may be separated by T, t or a space, and each field needs two digits.
  if (!read_date(c, f, 2) || !c.one_of("Tt ") || !read_time(c, f, 2)) return std::nullopt;
  if (c.literal('.')) {
    int ignored;
    // A fraction needs at least one digit and is then skipped; its value never reaches the result.
    if (!c.digits(1, 1, ignored)) return std::nullopt;
    c.skip_digits();
  }
  std::int64_t offset = 0;
  char sign = 0;
  if (c.one_of("Zz")) {
    offset = 0;
  } else if (c.one_of("+-", &sign)) {
    int oh = 0;
    int om = 0;
    if (!c.digits(2, 2, oh) || !c.literal(':') || !c.digits(2, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // For example, +05:30 gives 19800 seconds and -05:30 gives -19800.
    offset = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (!c.done() || !valid(f)) return std::nullopt;
  // The fields show local time at the given offset, so subtracting the offset gives UTC:
  // 10:00:00+02:00 is 08:00:00 UTC.
  return local_from_epoch(epoch_of(f) - offset);
}

// The instant at which the local clock shows `f`: the earlier one when it shows it twice,
// nullopt when it never does.
std::optional<LocalDateTime> resolve_local(const Fields& f) {
  // Keeps f.year - 1900 within int range for tm_year.
  if (f.year < std::numeric_limits<int>::min() + 1900 || f.year > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  std::optional<LocalDateTime> best;
  // Each pass hints mktime with standard or daylight time; a time the clock shows twice yields two
  // instants.
  for (int dst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(f.year - 1900);
    tm.tm_mon = f.month - 1;
    tm.tm_mday = f.day;
    tm.tm_hour = f.hour;
    tm.tm_min = f.minute;
    // A leap second is clamped here, as in epoch_of.
    tm.tm_sec = std::min(f.second, 59);
    tm.tm_isdst = dst;
    std::time_t t = std::mktime(&tm);
    // -1 is both mktime's failure result and the real instant one second before the epoch, which
    // falls on the day before the epoch; only that day lets -1 through.
    if (t == static_cast<std::time_t>(-1) &&
        !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31)) {
      continue;
    }
    auto local = local_from_epoch(static_cast<std::int64_t>(t));
    if (!local) continue;
    const std::tm& l = local->local;
    // mktime normalizes times the clock skips, so a round trip that changes any field means the
    // local clock never shows that time.
    if (l.tm_year != static_cast<int>(f.year - 1900) || l.tm_mon != f.month - 1 ||
        l.tm_mday != f.day || l.tm_hour != f.hour || l.tm_min != f.minute ||
        l.tm_sec != std::min(f.second, 59)) {
      continue;
    }
    // Keeps the earlier instant when both hints succeed.
    if (!best || local->epoch_seconds < best->epoch_seconds) best = local;
  }
  return best;
}

std::optional<LocalDateTime> parse_local(std::string_view s) {
  Cursor c(s);
  Fields f;
  // Only an uppercase T separates date and time, no offset is allowed, and each field may have one
  // digit.
  if (!read_date(c, f, 1) || !c.literal('T') || !read_time(c, f, 1) || !c.done() || !valid(f)) {
    return std::nullopt;
  }
  return resolve_local(f);
}

std::optional<LocalDateTime> parse_day(std::string_view s) {
  Cursor c(s);
  Fields f;
  if (!read_date(c, f, 1) || !c.done() || !valid(f)) return std::nullopt;
  // A bare day resolves to noon local time on that day.
  f.hour = 12;
  return resolve_local(f);
}

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && space(s.back()))
    s.remove_suffix(1);
  return s;
}

std::optional<LocalDateTime> from_millis(std::int64_t ms) {
  // Flooring keeps negative values in the right second: -1500 ms is second -2, not -1.
  return local_from_epoch(floor_div(ms, 1000));
}

constexpr std::array<const char*, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"January",   "February", "March",    "April",
                                                 "May",       "June",     "July",     "August",
                                                 "September", "October",  "November", "December"};

// ISO 8601 week-based year and week number.
void iso_week(const std::tm& tm, std::int64_t& year, int& week) {
  std::int64_t y = static_cast<std::int64_t>(tm.tm_year) + 1900;
  // tm_wday counts from Sunday; this shift makes Monday 0 and Sunday 6.
  int wday = (tm.tm_wday + 6) % 7;  // Monday = 0
  int yday = tm.tm_yday;
  // Week number by the Thursday rule: with yday 0 on a Thursday (wday 3), (0 - 3 + 10) / 7 = 1.
  int w = (yday - wday + 10) / 7;
  // Days before the first week belong to the previous year's last week: yday 0 on a Friday (wday
  // 4) after a 365-day year gives (0 + 365 - 4 + 10) / 7 = 53.
  if (w < 1) {
    --y;
    int prev_days = leap(y) ? 366 : 365;
    w = (yday + prev_days - wday + 10) / 7;
  } else {
    int days = leap(y) ? 366 : 365;
    // yday - wday + 3 is the day of this week's Thursday; when it lies past the year's last day,
    // the week is week 1 of the next year.
    if (yday - wday + 3 >= days) {
      ++y;
      w = 1;
    }
  }
  year = y;
  week = w;
}

}  // namespace

std::optional<LocalDateTime> local_from_epoch(std::int64_t epoch_seconds) {
  // Rejects values that do not fit time_t before the cast.
  if (epoch_seconds < std::numeric_limits<std::time_t>::min() ||
      epoch_seconds > std::numeric_limits<std::time_t>::max()) {
    return std::nullopt;
  }
  auto t = static_cast<std::time_t>(epoch_seconds);
  LocalDateTime out;
  // Fills the broken-down local time in the process time zone; a failure gives nullopt.
  if (!localtime_r(&t, &out.local)) return std::nullopt;
  out.epoch_seconds = epoch_seconds;
  return out;
}

std::optional<LocalDateTime> local_from_time_point(std::chrono::system_clock::time_point t) {
  // floor rounds down, so half a second before the epoch becomes second -1.
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  return local_from_epoch(static_cast<std::int64_t>(secs));
}

std::optional<LocalDateTime> parse_date(const jinja::Value& value) {
  if (value.is_string()) {
    // Surrounding whitespace is trimmed, then the three string forms are tried from most to least
    // specific.
    std::string_view s = trim(value.as_string());
    if (auto t = parse_rfc3339(s)) return t;
    if (auto t = parse_local(s)) return t;
    return parse_day(s);
  }
  if (value.is_int()) {
    std::int64_t v = value.as_int();
    bool millis = v >= kMillisThreshold || v <= -kMillisThreshold;
    // For example, 1'700'000'000 is below the threshold, so it is read as seconds and becomes
    // 1'700'000'000'000 ms.
    return from_millis(millis ? v : v * 1000);
  }
  if (value.is_float()) {
    double v = value.as_float();
    if (!std::isfinite(v)) return std::nullopt;
    // Parts below a millisecond are truncated toward zero: -1.5 gives -1500 ms, which from_millis
    // floors to second -2.
    double ms = std::trunc(std::fabs(v) >= static_cast<double>(kMillisThreshold) ? v : v * 1000.0);
    // Keeps the cast within the range of int64_t.
    if (ms < -9.2e18 || ms > 9.2e18) return std::nullopt;
    return from_millis(static_cast<std::int64_t>(ms));
  }
  return std::nullopt;
}

std::int64_t days_between(const LocalDateTime& from, const LocalDateTime& to) {
  // Counts calendar days in local time and ignores the time of day, so 23:59 to 00:01 on the next
  // day is 1.
  auto day = [](const std::tm& tm) {
    return days_from_civil(static_cast<std::int64_t>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday);
  };
  return day(to.local) - day(from.local);
}

std::expected<std::string, std::string> format_date(const LocalDateTime& t,
                                                    std::string_view format) {
  const std::tm& tm = t.local;
  std::string out;
  std::int64_t year = static_cast<std::int64_t>(tm.tm_year) + 1900;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    std::size_t start = i;
    if (++i >= format.size()) return std::unexpected("incomplete date format specifier at the end");
    // '-' drops padding, '_' pads with blanks and '0' pads with zeros.
    char pad = 0;  // 0: the conversion's own padding
    if (format[i] == '-' || format[i] == '_' || format[i] == '0') {
      pad = format[i];
      if (++i >= format.size())
        return std::unexpected("incomplete date format specifier at the end");
    }
    auto number = [&](std::int64_t v, int width, char natural) {
      char p = pad ? pad : natural;
      // The sign goes before the padding, so year -5 under %Y gives "-0005".
      std::string digits = std::to_string(v < 0 ? -v : v);
      if (v < 0) out += '-';
      if (p != '-') {
        for (int k = static_cast<int>(digits.size()); k < width; ++k)
          out += p == '_' ? ' ' : '0';
      }
      out += digits;
    };
    // Composite specifiers format their fixed expansion with the same time and append the result;
    // a pad flag before them has no effect.
    auto nested = [&](std::string_view fmt) -> std::expected<void, std::string> {
      auto part = format_date(t, fmt);
      if (!part) return std::unexpected(part.error());
      out += *part;
      return {};
    };
    // Hours 0 and 12 both read as 12 in the 12-hour forms.
    int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    std::expected<void, std::string> ok;
    switch (format[i]) {
      case 'a':
        out.append(kWeekdays[static_cast<std::size_t>(tm.tm_wday)], 3);
        break;
      case 'A':
        out += kWeekdays[static_cast<std::size_t>(tm.tm_wday)];
        break;
      case 'b':
      case 'h':
        out.append(kMonths[static_cast<std::size_t>(tm.tm_mon)], 3);
        break;
      case 'B':
        out += kMonths[static_cast<std::size_t>(tm.tm_mon)];
        break;
      case 'c':
        ok = nested("%a %b %e %H:%M:%S %Y");
        break;
      case 'C':
        number(floor_div(year, 100), 2, '0');
        break;
      case 'd':
        number(tm.tm_mday, 2, '0');
        break;
      case 'D':
      case 'x':
        ok = nested("%m/%d/%y");
        break;
      case 'e':
        number(tm.tm_mday, 2, '_');
        break;
      case 'F':
        ok = nested("%Y-%m-%d");
        break;
      case 'g':
      case 'G': {
        std::int64_t iso_year;
        int week;
        iso_week(tm, iso_year, week);
        if (format[i] == 'g') {
          // Adding 100 keeps the result in 0–99 for negative years.
          number(((iso_year % 100) + 100) % 100, 2, '0');
        } else {
          number(iso_year, 4, '0');
        }
        break;
      }
      case 'H':
        number(tm.tm_hour, 2, '0');
        break;
      case 'I':
        number(hour12, 2, '0');
        break;
      case 'j':
        number(tm.tm_yday + 1, 3, '0');
        break;
      case 'k':
        number(tm.tm_hour, 2, '_');
        break;
      case 'l':
        number(hour12, 2, '_');
        break;
      case 'm':
        number(tm.tm_mon + 1, 2, '0');
        break;
      case 'M':
        number(tm.tm_min, 2, '0');
        break;
      case 'n':
        out += '\n';
        break;
      case 'p':
        out += tm.tm_hour < 12 ? "AM" : "PM";
        break;
      case 'P':
        out += tm.tm_hour < 12 ? "am" : "pm";
        break;
      case 'r':
        ok = nested("%I:%M:%S %p");
        break;
      case 'R':
        ok = nested("%H:%M");
        break;
      case 's':
        out += std::to_string(t.epoch_seconds);
        break;
      case 'S':
        number(tm.tm_sec, 2, '0');
        break;
      case 't':
        out += '\t';
        break;
      case 'T':
      case 'X':
        ok = nested("%H:%M:%S");
        break;
      case 'u':
        number(tm.tm_wday == 0 ? 7 : tm.tm_wday, 1, '0');
        break;
      case 'U':
        // Weeks start on Sunday; days before the first Sunday are week 0.
        number((tm.tm_yday + 7 - tm.tm_wday) / 7, 2, '0');
        break;
      case 'V': {
        std::int64_t iso_year;
        int week;
        iso_week(tm, iso_year, week);
        number(week, 2, '0');
        break;
      }
      case 'w':
        number(tm.tm_wday, 1, '0');
        break;
      case 'W':
        // Same as %U, with Monday as the first day of the week.
        number((tm.tm_yday + 7 - (tm.tm_wday + 6) % 7) / 7, 2, '0');
        break;
      case 'y':
        number(((year % 100) + 100) % 100, 2, '0');
        break;
      case 'Y':
        number(year, 4, '0');
        break;
      case 'z':
      case ':': {
        bool colon = format[i] == ':';
        // A colon is accepted only as part of %:z.
        if (colon && (i + 1 >= format.size() || format[i + 1] != 'z')) {
          return std::unexpected("unsupported date format specifier " +
                                 std::string(format.substr(start, i + 1 - start)));
        }
        if (colon) ++i;
        // tm_gmtoff is in seconds east of UTC: -16200 gives "-0430", or "-04:30" with %:z.
        long off = tm.tm_gmtoff;
        out += off < 0 ? '-' : '+';
        off = off < 0 ? -off : off;
        char buf[16];
        std::snprintf(buf, sizeof buf, colon ? "%02ld:%02ld" : "%02ld%02ld", off / 3600,
                      (off / 60) % 60);
        out += buf;
        break;
      }
      case 'Z':
        // tm_zone may be null, in which case nothing is written.
        out += tm.tm_zone ? tm.tm_zone : "";
        break;
      case '%':
        out += '%';
        break;
      default: {
        std::size_t len = 1;
        // For a non-ASCII specifier, the message takes in all following UTF-8 continuation bytes
        // so it shows the whole character.
        if (static_cast<unsigned char>(format[i]) >= 0x80) {
          while (i + len < format.size() &&
                 (static_cast<unsigned char>(format[i + len]) & 0xc0) == 0x80)
            ++len;
        }
        return std::unexpected("unsupported date format specifier " +
                               std::string(format.substr(start, i + len - start)));
      }
    }
    // An error from a nested format ends the whole call.
    if (!ok) return std::unexpected(ok.error());
  }
  return out;
}

}  // namespace tp::expr
