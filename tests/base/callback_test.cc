/*
 * Checks how callbacks hold what is bound to them, and with it the weak pointers and reference
 * counts they rely on. The way a receiver is bound decides what a later Run may touch: a counted
 * object gets a reference, a weak pointer turns the call into nothing once it is invalid, and an
 * unretained pointer gives no protection. The helper types report lifetime through counters or
 * flags kept outside the object, so a test can still read them after the object has died.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/callback/bind.h"
#include "base/callback/callback.h"
#include "base/memory/ref_count.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/weak_ptr.h"

namespace xbase {
namespace {

// Counts its copies and destructions, to see how bound values are held.
struct Probe {
  static int copies;
  static int alive;
  int value;
  explicit Probe(int v) : value(v) { ++alive; }
  Probe(const Probe& other) : value(other.value) {
    ++copies;
    ++alive;
  }
  // A move counts as alive but not as a copy. The moved-from object still gets its own destructor
  // call, so alive returns to zero only if every constructor adds one.
  Probe(Probe&& other) noexcept : value(other.value) { ++alive; }
  ~Probe() { --alive; }
};
int Probe::copies = 0;
int Probe::alive = 0;

// Each argument lands in its own decimal digit, so the result shows the order: Sum3(1, 2, 3) is
// 123, and a swap of the first two would give 213.
int Sum3(int a, int b, int c) { return a * 100 + b * 10 + c; }
std::string Join(const std::string& a, const std::string& b) { return a + "|" + b; }
int ReadProbe(const Probe& p) { return p.value; }
void Append(std::string& target, const char* text) { target += text; }

TEST(Bind, BoundArgumentsComeFirst) {
  // Each further Bind fills the leftmost parameter still free. Here two already holds 1, so
  // binding 3 and running with 1 calls Sum3(1, 3, 1), which is 131.
  Callback<int(int, int)> two = Bind(&Sum3, 1);
  EXPECT_EQ(two.Run(2, 3), 123);
  Callback<int(int)> one = Bind(&Sum3, 4, 5);
  EXPECT_EQ(one.Run(6), 456);
  Callback<int()> none = Bind(&Sum3, 7, 8, 9);
  EXPECT_EQ(none.Run(), 789);
  // A callback can itself be bound further, and so can a lambda.
  EXPECT_EQ(Bind(two, 3).Run(1), 131);
  auto scale = [](int factor, int v) { return factor * v; };
  EXPECT_EQ(Bind(scale, 3).Run(14), 42);
}

TEST(Bind, ArgumentsAreStoredByValue) {
  std::string left = "before";
  Callback<std::string(const std::string&)> joined = Bind(&Join, left);
  left = "after";
  EXPECT_EQ(joined.Run("x"), "before|x");

  // A reference parameter sees the stored copy, never the caller's variable.
  std::string target = "t";
  Closure append = Bind(&Append, target, "!");
  append.Run();
  EXPECT_EQ(target, "t");

  Probe::copies = 0;
  {
    Probe probe(42);
    Callback<int()> read = Bind(&ReadProbe, probe);
    // The single copy is the one that goes into the bound state; anything else Bind does with the
    // value on the way must be a move or a reference.
    EXPECT_EQ(Probe::copies, 1);
    probe.value = 0;
    EXPECT_EQ(read.Run(), 42);
    EXPECT_EQ(read.Run(), 42);
    Callback<int()> copy = read;  // Copies share the bound state.
    // Still one after two runs as well, since ReadProbe receives the stored object by const
    // reference.
    EXPECT_EQ(Probe::copies, 1);
    read.Reset();
    EXPECT_EQ(copy.Run(), 42);
    // The two are the local probe and the stored one, which copy keeps alive after read has let
    // go.
    EXPECT_EQ(Probe::alive, 2);
  }
  EXPECT_EQ(Probe::alive, 0);
}

TEST(Callback, NullResetAndEquality) {
  Closure empty;
  EXPECT_TRUE(empty.is_null());
  Callback<int()> a = Bind(&Sum3, 1, 2, 3);
  Callback<int()> b = a;
  Callback<int()> c = Bind(&Sum3, 1, 2, 3);
  EXPECT_FALSE(a.is_null());
  EXPECT_TRUE(a.Equals(b));
  // Equality is about sharing one bound state, not about content: c binds the same function and
  // values but has a state of its own.
  EXPECT_FALSE(a.Equals(c));
  a.Reset();
  EXPECT_TRUE(a.is_null());
  EXPECT_EQ(b.Run(), 123);
}

class Counter {
 public:
  void Add(int n) { total_ += n; }
  int Total() const { return total_; }
  void AddSix(int a, int b, int c, int d, int e, int f) { total_ += a + b + c + d + e + f; }

 private:
  int total_ = 0;
};

TEST(Bind, UnretainedReceiverIsCalledDirectly) {
  Counter counter;
  Callback<void(int)> add = Bind(&Counter::Add, Unretained(&counter));
  add.Run(2);
  add.Run(3);
  Bind(&Counter::AddSix, Unretained(&counter), 1, 2, 3, 4, 5, 6).Run();
  // 2 and 3 from the two runs plus 21 from AddSix make 26.
  EXPECT_EQ(counter.Total(), 26);
  EXPECT_EQ(Bind(&Counter::Total, Unretained(&counter)).Run(), 26);
  // A plain pointer to an object that is not counted is also just a pointer.
  Bind(&Counter::Add, &counter, 4).Run();
  EXPECT_EQ(counter.Total(), 30);
}

class Target : public SupportsWeakPtr<Target> {
 public:
  void Hit(int n) { hits_ += n; }
  int hits_ = 0;
};

TEST(WeakPtr, BoundCallDoesNothingOnceTheTargetIsGone) {
  int calls = 0;
  Closure hit;
  {
    Target target;
    // The weak pointer does not prolong the target's life; the object dies at the closing brace
    // although hit still exists.
    hit = Bind(&Target::Hit, target.AsWeakPtr(), 1);
    hit.Run();
    // Copied out here because hits_ cannot be read once the target is gone.
    calls = target.hits_;
  }
  EXPECT_EQ(calls, 1);
  for (int i = 0; i < 3; ++i) hit.Run();  // No call into the destroyed object.
}

TEST(WeakPtr, InvalidationCancelsAndANewFlagStartsFresh) {
  Target target;
  WeakPtr<Target> first = target.AsWeakPtr();
  Callback<void(int)> hit = Bind(&Target::Hit, first);
  hit.Run(1);
  EXPECT_EQ(target.hits_, 1);

  target.InvalidateWeakPtrs();
  EXPECT_EQ(first.get(), nullptr);
  for (int i = 0; i < 3; ++i) hit.Run(10);
  EXPECT_EQ(target.hits_, 1);

  // Pointers handed out afterwards work; the earlier ones stay invalid.
  WeakPtr<Target> second = target.AsWeakPtr();
  EXPECT_EQ(second.get(), &target);
  EXPECT_EQ(first.get(), nullptr);
  // Still bound to the old flag, so this adds nothing even though the target is alive and has a
  // valid pointer again. The total is 1 + 5; a revived call would make it 16.
  hit.Run(10);
  Bind(&Target::Hit, second).Run(5);
  EXPECT_EQ(target.hits_, 6);
}

TEST(WeakPtr, FlagIsRenewedOnlyWhenNoPointerHoldsIt) {
  Target target;
  WeakPtr<Target> a = target.AsWeakPtr();
  WeakPtr<Target> b = target.AsWeakPtr();
  // Dropping one pointer must not invalidate the flag it shares with b.
  a.reset();
  EXPECT_EQ(a.get(), nullptr);
  EXPECT_EQ(b.get(), &target);
  b.reset();
  // All dropped: a fresh flag, valid.
  WeakPtr<Target> c = target.AsWeakPtr();
  EXPECT_EQ(c.get(), &target);
  WeakPtr<Target> copy = c;
  EXPECT_TRUE(copy);
  EXPECT_FALSE(WeakPtr<Target>());
}

struct Base {
  virtual ~Base() = default;
  virtual void Mark() { ++marks; }
  int marks = 0;
};
struct Derived : Base {
  WeakPtrFactory<Derived> factory{this};  // Last member: dies first.
};

TEST(WeakPtr, FactoryAndConversionToBase) {
  Closure mark;
  {
    Derived derived;
    EXPECT_FALSE(derived.factory.HasWeakPtrs());
    // Converts from WeakPtr<Derived>; the result must follow the same flag, or the invalidation
    // below would not reach it.
    WeakPtr<Base> base = derived.factory.GetWeakPtr();
    EXPECT_TRUE(derived.factory.HasWeakPtrs());
    mark = Bind(&Base::Mark, base);
    mark.Run();
    EXPECT_EQ(derived.marks, 1);
    derived.factory.InvalidateWeakPtrs();
    mark.Run();
    EXPECT_EQ(derived.marks, 1);
    // Bound afresh after the invalidation, so the last run tests the destruction of the object and
    // not the earlier cancelling.
    mark = Bind(&Base::Mark, WeakPtr<Base>(derived.factory.GetWeakPtr()));
  }
  // There is no object left to inspect; the test passes if this call does not reach the destroyed
  // one.
  mark.Run();
}

class Shared : public ThreadSafeRefCount {
 public:
  explicit Shared(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
  ~Shared() override { destroyed_->fetch_add(1); }
  void Touch() { touches_.fetch_add(1); }
  int touches() const { return touches_.load(); }

 private:
  std::atomic<int>* destroyed_;
  std::atomic<int> touches_{0};
};

// Takes the counted object as a plain argument, to show that such pointers are kept alive like
// receivers.
int TouchAndCount(Shared* shared, int add) {
  shared->Touch();
  return shared->touches() + add;
}

TEST(Bind, CountedReceiversAreKeptAlive) {
  std::atomic<int> destroyed{0};
  Closure touch;
  Callback<int(int)> as_argument;
  {
    RefPtr<Shared> holder(new Shared(&destroyed));
    touch = Bind(&Shared::Touch, holder.get());
    as_argument = Bind(&TouchAndCount, holder.get());
    // The callbacks were given raw pointers, yet each took a reference, so the holder is no longer
    // alone.
    EXPECT_FALSE(holder->HasOneRef());
  }
  EXPECT_EQ(destroyed.load(), 0);
  touch.Run();
  // The run above made one touch and this call makes the second, so 2 + 10 is 12.
  EXPECT_EQ(as_argument.Run(10), 12);
  touch.Reset();
  // as_argument alone still keeps the object alive; the last callback to be reset is the one that
  // deletes it.
  EXPECT_EQ(destroyed.load(), 0);
  as_argument.Reset();
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(Bind, UnretainedCountedObjectTakesNoReference) {
  std::atomic<int> destroyed{0};
  RefPtr<Shared> holder(new Shared(&destroyed));
  Closure touch = Bind(&Shared::Touch, Unretained(holder.get()));
  EXPECT_TRUE(holder->HasOneRef());
  touch.Run();
  EXPECT_EQ(holder->touches(), 1);
  // Deletes the object, since touch never counted. From here touch holds a dead address and must
  // not be run.
  holder.reset();
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(Bind, CopiesOnManyThreadsReleaseOnce) {
  std::atomic<int> destroyed{0};
  // No RefPtr ever owns this object: the reference taken by Bind is the first one, and the
  // callbacks alone decide its life.
  Closure touch = Bind(&Shared::Touch, new Shared(&destroyed));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Captured by value, so each thread has its own hold before the main thread drops its callback
    // below.
    threads.emplace_back([touch] {
      for (int i = 0; i < 2000; ++i) {
        Closure copy = touch;
        copy.Run();
      }
    });
  }
  // The threads may still be copying and running, so the last release can happen on any of them;
  // the count must still reach zero exactly once.
  touch.Reset();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(destroyed.load(), 1);
}

class Plain : public RefCount {
 public:
  explicit Plain(bool* destroyed) : destroyed_(destroyed) {}
  ~Plain() override { *destroyed_ = true; }

 private:
  bool* destroyed_;
};

TEST(RefCount, LastHolderDeletes) {
  bool destroyed = false;
  RefPtr<Plain> a(new Plain(&destroyed));
  EXPECT_TRUE(a->HasOneRef());
  RefPtr<Plain> b = a;
  EXPECT_FALSE(a->HasOneRef());
  a.reset();
  EXPECT_FALSE(destroyed);
  b = nullptr;
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace xbase
