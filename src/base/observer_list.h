#ifndef BASE_OBSERVER_LIST_H_
#define BASE_OBSERVER_LIST_H_

#include <algorithm>
#include <cstddef>
#include <vector>

namespace xbase {

// Removal during a notification leaves a null entry; the entries are
// squeezed out once the outermost notification ends.
class LazyEraser {
 protected:
  LazyEraser() = default;
  int notify_depth_ = 0;
};

// A list of observers used on one thread. Observers may add or remove
// themselves (or others) while being notified; one added during a
// notification is told from the next notification on.
template <typename Observer>
class ObserverList : public LazyEraser {
 public:
  ObserverList() = default;
  ObserverList(const ObserverList&) = delete;
  ObserverList& operator=(const ObserverList&) = delete;

  void AddObserver(Observer* observer) {
    if (observer == nullptr || HasObserver(observer)) return;
    observers_.push_back(observer);
  }

  void RemoveObserver(Observer* observer) {
    auto it = std::find(observers_.begin(), observers_.end(), observer);
    if (it == observers_.end()) return;
    if (notify_depth_ > 0) {
      *it = nullptr;
    } else {
      observers_.erase(it);
    }
  }

  bool HasObserver(const Observer* observer) const {
    return observer != nullptr &&
           std::find(observers_.begin(), observers_.end(), observer) != observers_.end();
  }

  bool empty() const {
    return std::none_of(observers_.begin(), observers_.end(),
                        [](const Observer* o) { return o != nullptr; });
  }

  // Calls `f(observer)` for each observer.
  template <typename F>
  void Notify(F&& f) {
    ++notify_depth_;
    const size_t count = observers_.size();
    for (size_t i = 0; i < count && i < observers_.size(); ++i) {
      if (observers_[i] != nullptr) f(observers_[i]);
    }
    if (--notify_depth_ == 0) {
      observers_.erase(std::remove(observers_.begin(), observers_.end(), nullptr),
                       observers_.end());
    }
  }

 private:
  std::vector<Observer*> observers_;
};

}  // namespace xbase

#endif  // BASE_OBSERVER_LIST_H_
