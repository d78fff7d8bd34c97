/*
 * Compiles the pool for DLTask here, from the template definitions in dl_task_pool_impl.h.
 */
#include "ostreo/r2/src/download/task/dl_task_pool.h"

#include "ostreo/r2/src/download/task/dl_task.h"
#include "ostreo/r2/src/download/task/dl_task_pool_impl.h"

namespace dl {

template class BasicDLTaskPool<DLTask>;

}  // namespace dl
