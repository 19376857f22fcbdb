/*
 * Memoises load_picture in one process-wide list of at most 32 entries, guarded by a mutex and
 * ordered most recent first. cached_picture looks the key up, decodes on a miss, and stores the
 * result only when it is small enough. Keys compare the byte vector's address together with the
 * widths and mode.
 */
#include "render/picture_cache.hpp"

#include <algorithm>
#include <list>
#include <mutex>

namespace tp {
namespace {

constexpr std::size_t kMaxEntries = 32;
constexpr std::size_t kMaxPictureBytes = 4u << 20;  // larger pictures are not kept

// Holding `bytes` keeps the vector alive, so no other vector can take its address while this entry
// exists.
struct Entry {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  std::optional<std::uint32_t> requested_width;
  std::uint32_t available_width;
  PictureMode mode;
  std::shared_ptr<const Canvas> picture;
};

class Cache {
 public:
  std::shared_ptr<const Canvas> find(const std::vector<std::uint8_t>* bytes,
                                     std::optional<std::uint32_t> requested_width,
                                     std::uint32_t available_width, PictureMode mode) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return e.bytes.get() == bytes && e.requested_width == requested_width &&
             e.available_width == available_width && e.mode == mode;
    });
    if (it == entries_.end()) return nullptr;
    // splice relinks the node without copying and leaves `it` valid, so it still refers to the
    // entry now at the front.
    entries_.splice(entries_.begin(), entries_, it);  // most recent first
    return it->picture;
  }

  void add(Entry entry) {
    std::lock_guard lock(mutex_);
    entries_.push_front(std::move(entry));
    // Evicts the least recently found or added entry. add never checks for an existing key, so two
    // concurrent misses may store the same picture twice, and the older copy simply ages out.
    if (entries_.size() > kMaxEntries) entries_.pop_back();
  }

 private:
  std::mutex mutex_;
  std::list<Entry> entries_;
};

Cache& cache() {
  static Cache instance;
  return instance;
}

}  // namespace

std::expected<std::shared_ptr<const Canvas>, PictureError> cached_picture(
    const std::shared_ptr<const std::vector<std::uint8_t>>& bytes,
    std::optional<std::uint32_t> requested_width, std::uint32_t available_width, PictureMode mode) {
  if (auto hit = cache().find(bytes.get(), requested_width, available_width, mode)) return hit;
  // Decoded outside the lock: two renders may decode the same picture at once,
  // which costs time but never a wrong picture.
  auto picture = load_picture(*bytes, requested_width, available_width, mode);
  if (!picture) return std::unexpected(std::move(picture.error()));
  auto shared = std::make_shared<const Canvas>(std::move(*picture));
  // Pictures above kMaxPictureBytes are still returned but not kept, so each use decodes them
  // again.
  if (shared->pixels().size() <= kMaxPictureBytes) {
    cache().add(Entry{bytes, requested_width, available_width, mode, shared});
  }
  return shared;
}

}  // namespace tp
