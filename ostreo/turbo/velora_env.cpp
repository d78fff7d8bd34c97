#include "ostreo/turbo/velora_env.h"

namespace velora {

turbo::ThreadPool& VeloraEnv::threadPool() {
    static turbo::ThreadPool& pool =
        *new turbo::ThreadPool(0, 1, 6, 15000);  // never destroyed: threads may use it during exit
    return pool;
}

}  // namespace velora
