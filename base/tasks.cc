#include "base/tasks.h"

#include <utility>

namespace mirefold::base {

void Tasks::Spawn(std::function<void()> fn) {
  std::list<Task> finished;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  tasks_.push_back(Task{std::jthread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  // `finished` is joined here, after the lock is released (declared before the guard).
}

void Tasks::Join() {
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lk(mu_);
      all.swap(tasks_);
    }
    if (all.empty()) return;
    all.clear();  // joins
  }
}

}  // namespace mirefold::base
