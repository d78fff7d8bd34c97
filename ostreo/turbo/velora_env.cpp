#include "ostreo/turbo/velora_env.h"

namespace velora {

turbo::ThreadPool& VeloraEnv::threadPool() {
    static turbo::ThreadPool pool(0, 1, 6, 15000);
    return pool;
}

}  // namespace velora
