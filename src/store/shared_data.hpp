// The four shared template lists, cached and written through on every change.
#pragma once

#include <mutex>
#include <optional>

#include "store/account_store.hpp"

namespace store {

class SharedDataStore {
public:
    SharedDataStore(AccountStore& accounts, util::Log& log);

    // shared_data_lock: a route that changes shared data holds it from its read to its update.
    std::recursive_mutex& mutex() { return mutex_; }
    void load_shared_data_to_memory();
    ojson get_shared_data();
    void update_shared_data(ojson new_shared_data);
    bool save_shared_data_to_disk(const ojson& shared_data);
    static ojson get_empty_shared_data();

private:
    AccountStore& accounts_;
    util::Log& log_;
    std::recursive_mutex mutex_;
    std::optional<ojson> shared_data_cache_;
};

}  // namespace store
