/*
 * Shares numbered runs of an index range among the calling thread and its helpers, which all draw
 * from one atomic counter until it passes the last run. The first exception is kept under a mutex
 * and rethrown after the joins.
 */
#include "catalogue/parallel_runs.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

void for_each_run(qsizetype count, qsizetype run_size,
                  const std::function<void(qsizetype begin, qsizetype end)> &work)
{
    if (count <= 0)
        return;
    run_size = std::max<qsizetype>(run_size, 1);
    // Rounds up: 10 indices in runs of 4 give 9 / 4 + 1 = 3 runs.
    const qsizetype runs = (count - 1) / run_size + 1;
    const qsizetype cores = std::max(1U, std::thread::hardware_concurrency());
    // Runs are handed out one at a time, so a slow run holds up one thread only.
    std::atomic<qsizetype> next_run{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    const auto worker = [&] {
        for (;;) {
            const qsizetype run = next_run.fetch_add(1, std::memory_order_relaxed);
            if (run >= runs)
                return;
            try {
                const qsizetype begin = run * run_size;
                work(begin, std::min(count, begin + run_size));
            } catch (...) {
                const std::lock_guard<std::mutex> lock(failure_mutex);
                if (!failure)
                    failure = std::current_exception();
                // No further runs are handed out; those already taken still finish.
                next_run.store(runs, std::memory_order_relaxed);
                return;
            }
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(std::min(cores, runs) - 1);
    for (qsizetype i = 1; i < std::min(cores, runs); ++i) {
        try {
            helpers.emplace_back(worker);
        } catch (const std::system_error &) {
            break; // no more threads to be had: the ones running share the work
        }
    }
    // The calling thread works too, so every run is handled even if no helper could be started.
    worker();
    for (std::thread &helper : helpers)
        helper.join();
    // Read without the lock, as all helpers have been joined.
    if (failure)
        std::rethrow_exception(failure);
}
