#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "config/config.hpp"
#include "mqtt/messages.hpp"
#include "mqtt/topics.hpp"
#include "render/text.hpp"
#include "template/store.hpp"
#include "worker/worker.hpp"

namespace tp::service {

// The current template store, swapped whole when the templates are reloaded.
// Readers take the lock only long enough to copy the pointer; templates are
// immutable, so a request keeps working on the store it started with.
class TemplateStoreCell {
 public:
  explicit TemplateStoreCell(std::shared_ptr<const TemplateStore> store)
      : store_(std::move(store)) {}

  std::shared_ptr<const TemplateStore> get() const {
    std::shared_lock lock(mutex_);
    return store_;
  }
  void set(std::shared_ptr<const TemplateStore> store) {
    std::unique_lock lock(mutex_);
    store_ = std::move(store);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const TemplateStore> store_;
};

struct PrinterEntry {
  PrinterConfig config;
  WorkerHandle worker;
};

// The templates list entries of a store, in id order.
std::vector<mqtt::TemplateInfo> template_infos(const TemplateStore& store);

// Standard Base64 (RFC 4648 section 4) with "=" padding.
std::string base64(std::span<const std::uint8_t> bytes);

// Executes one request against the workers, the template store and the
// renderer. Shared by all request tasks; immutable after construction.
class Dispatcher {
 public:
  Dispatcher(std::map<std::string, PrinterEntry> printers,
             std::shared_ptr<TemplateStoreCell> templates, std::shared_ptr<const Fonts> fonts,
             std::uint32_t max_copies, asio::thread_pool& render_pool)
      : printers_(std::move(printers)),
        templates_(std::move(templates)),
        fonts_(std::move(fonts)),
        max_copies_(max_copies),
        render_pool_(render_pool) {}

  // Always produces exactly one reply; never throws.
  asio::awaitable<mqtt::Reply> handle(mqtt::IncomingRequest request) const;

 private:
  asio::awaitable<mqtt::Reply> perform(const std::string& printer_id, const PrinterEntry& printer,
                                       const std::string& request_id, mqtt::Command command) const;
  asio::awaitable<mqtt::Reply> print(const PrinterEntry& printer,
                                     mqtt::command::Print request) const;
  asio::awaitable<std::expected<Canvas, mqtt::Reply>> render(
      std::shared_ptr<const LoadedTemplate> loaded, nlohmann::json data, std::uint32_t width) const;

  std::map<std::string, PrinterEntry> printers_;
  std::shared_ptr<TemplateStoreCell> templates_;
  std::shared_ptr<const Fonts> fonts_;
  std::uint32_t max_copies_;
  asio::thread_pool& render_pool_;
};

}  // namespace tp::service
