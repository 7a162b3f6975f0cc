// The persistent task queue and its worker. Not built yet: there is nothing
// to start, and its routes answer 501 until the task feature fills this class.
#pragma once

#include <chrono>
#include <memory>

namespace sumbra {

namespace http {
class Mux;
}
class Worker;

class Tasks {
 public:
  // How long Stop waits for the running task.
  static constexpr std::chrono::seconds kStopWait{20};

  Tasks();
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Marks the tasks an earlier process left running as failed, purges old
  // ones and starts the worker; synchronous.
  void Start();
  // Stops the worker, waiting at most kStopWait for the running task.
  void Stop();

 private:
  std::unique_ptr<Worker> worker_;
};

// POST/GET /api/v1/tasks, GET/DELETE /api/v1/tasks/{id}.
void RegisterTaskRoutes(http::Mux& m, Tasks& tasks);

}  // namespace sumbra
