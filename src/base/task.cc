/*
 * Binds the adapter's Run to a counted reference that keeps it alive.
 */
#include "base/task.h"

#include "base/callback/bind.h"

namespace xbase {

Closure TaskClosureAdapter::MakeClosure(Task* task) {
  return Bind(&TaskClosureAdapter::Run, RefPtr<TaskClosureAdapter>(new TaskClosureAdapter(task)));
}

}  // namespace xbase
