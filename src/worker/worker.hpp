#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "config/config.hpp"
#include "device/discovery.hpp"
#include "device/link.hpp"
#include "worker/clock.hpp"
#include "worker/events.hpp"
#include "worker/types.hpp"

// One printer worker per configured printer: it owns the printer's link, job
// queue and status, prints jobs in arrival order and reports job events and
// status changes on the events channel. Others reach it only through its
// WorkerHandle.
namespace tp {

inline constexpr std::size_t kCommandChannelCapacity = 32;

// A handle operation found the worker gone (ended, aborted, or it dropped the
// command without answering).
struct WorkerNotRunning {
  std::string message = "the printer worker is not running";
  bool operator==(const WorkerNotRunning&) const = default;
};

template <typename T>
using WorkerResult = std::expected<T, WorkerNotRunning>;

namespace detail {
struct CommandQueue;
struct WorkerTaskState;
}  // namespace detail

// The dispatcher's way to a worker. Copies share the worker; when the last copy
// is dropped the worker ends once it has handled what is pending. Each
// operation waits while 32 commands are pending and then for the answer, which
// comes only between jobs.
class WorkerHandle {
 public:
  // Queues a job: Queued with the number of jobs ahead, Duplicate for a job id
  // accepted in the last 600 s, QueueFull at queue_max queued jobs.
  asio::awaitable<WorkerResult<SubmitOutcome>> submit(Job job) const;
  // Polls the printer if a link is held and returns its current snapshot.
  asio::awaitable<WorkerResult<PrinterSnapshot>> status() const;
  // Removes the queued jobs with this id; true when one was removed.
  asio::awaitable<WorkerResult<bool>> cancel(std::string job_id) const;

 private:
  friend class WorkerSpawner;
  std::shared_ptr<detail::CommandQueue> queue_;
};

// The running worker task, for the service to stop it.
class WorkerTask {
 public:
  // Stops the worker at once, wherever it is, without further events. Safe to
  // call from any thread and more than once.
  void abort() const;
  bool finished() const;
  // Completes when the task has ended (returns at once if it has).
  asio::awaitable<void> wait() const;

 private:
  friend class WorkerSpawner;
  std::shared_ptr<detail::WorkerTaskState> state_;
};

struct WorkerOptions {
  std::shared_ptr<Clock> clock;                     // null: the real clocks
  device::DiscoveryRoots roots;                     // where automatic discovery looks
  std::optional<device::LinkTimings> link_timings;  // none: the link's own waits
};

struct SpawnedWorker {
  WorkerHandle handle;
  WorkerTask task;
};

// Creates the command channel (capacity 32) and starts the worker task for
// printer `printer_id` on `executor` (on a strand of it). The task connects in
// the background; a missing printer is no error.
SpawnedWorker spawn_worker(const asio::any_io_executor& executor, std::string printer_id,
                           PrinterConfig config, device::DeviceTarget target, EventSender events,
                           WorkerOptions options = {});

}  // namespace tp
