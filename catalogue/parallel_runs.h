#pragma once

#include <QtGlobal>

#include <functional>

// Calls work(begin, end) for consecutive runs of at most run_size indices
// that together cover [0, count) once, spread over the machine's cores, and
// returns when all are done. A call must only write what belongs to its own
// run. The first exception thrown by a call is thrown again here, once
// every thread has stopped.
void for_each_run(qsizetype count, qsizetype run_size,
                  const std::function<void(qsizetype begin, qsizetype end)> &work);
