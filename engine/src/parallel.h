// The engine's threads: a fixed list of tasks taken in turn by `threads`
// workers, while the calling thread reports progress and watches for a stop.
#ifndef QUILLET_ENGINE_PARALLEL_H
#define QUILLET_ENGINE_PARALLEL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "quillet/engine.h"

namespace quillet::engine::detail {

// Runs task(state, t) for t = 0 .. tasks - 1 on `threads` workers, each with
// a state made by make_state() on that worker (its buffers). task returns
// how many columns it finished, for progress. The first exception thrown by
// a worker stops the others at their next task and is rethrown here after
// every worker has ended; likewise a stop asked by `cancel`, or by
// `progress` returning false, ends in Cancelled.
template <class MakeState, class Task>
void run_tasks(std::size_t tasks, int threads, const Progress& progress, int interval_ms,
               const std::atomic<bool>* cancel, MakeState make_state, Task task) {
  std::atomic<std::size_t> next{0}, done{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable wake;
  std::size_t running = 0;
  std::exception_ptr error;

  auto stopped = [&] {
    return stop.load(std::memory_order_relaxed) ||
           (cancel != nullptr && cancel->load(std::memory_order_relaxed));
  };
  auto worker = [&] {
    try {
      auto state = make_state();
      while (!stopped()) {
        const std::size_t t = next.fetch_add(1, std::memory_order_relaxed);
        if (t >= tasks) break;
        done.fetch_add(task(state, t), std::memory_order_relaxed);
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!error) error = std::current_exception();
      stop = true;
    }
    std::lock_guard<std::mutex> lock(mutex);
    --running;
    wake.notify_all();
  };

  // No more workers than tasks: each one allocates its buffers (a block of
  // columns), so a thread count far above the work would only cost memory.
  std::size_t count = static_cast<std::size_t>(threads < 1 ? 1 : threads);
  if (count > tasks) count = tasks > 0 ? tasks : 1;
  std::vector<std::thread> pool;
  pool.reserve(count);
  {
    std::lock_guard<std::mutex> lock(mutex);
    running = count;
  }
  try {
    for (std::size_t i = 0; i < count; ++i) pool.emplace_back(worker);
  } catch (...) {
    // A thread could not be started: the ones that did stop and are joined.
    stop = true;
    {
      std::lock_guard<std::mutex> lock(mutex);
      running -= count - pool.size();
    }
    for (auto& t : pool) t.join();
    throw;
  }

  std::exception_ptr caller_error;
  bool asked_stop = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    const auto interval = std::chrono::milliseconds(interval_ms > 0 ? interval_ms : 50);
    while (running > 0) {
      wake.wait_for(lock, interval, [&] { return running == 0; });
      if (running == 0 || !progress || stop) continue;
      lock.unlock();
      try {
        if (!progress(done.load(std::memory_order_relaxed))) asked_stop = true;
      } catch (...) {
        caller_error = std::current_exception();
      }
      lock.lock();
      if (asked_stop || caller_error) stop = true;
    }
  }
  for (auto& t : pool) t.join();
  if (caller_error) std::rethrow_exception(caller_error);
  if (error) std::rethrow_exception(error);
  // Tasks are taken only while nothing asked to stop, and every task taken
  // is finished: the work is whole exactly when every task was taken.
  if (next.load() < tasks) throw Cancelled();
  if (progress && !asked_stop && !progress(done.load())) throw Cancelled();
}

}  // namespace quillet::engine::detail

#endif
