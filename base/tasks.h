// A group of background tasks, each on a std::jthread of its own, joined when the group ends.
// Finished tasks are joined at the next Spawn, so a long-lived group does not pile up threads.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace mirefold::base {

class Tasks {
 public:
  Tasks() = default;
  // Joins every task; the tasks must end by themselves (their contexts are cancelled first).
  ~Tasks() { Join(); }
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  void Spawn(std::function<void()> fn);
  // Waits for every task started so far. Spawn may still be called afterwards.
  void Join();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::mutex mu_;  // guards: tasks_; a leaf
  std::list<Task> tasks_;
};

}  // namespace mirefold::base
