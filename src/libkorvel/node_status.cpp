#include "libkorvel/node_status.hpp"

#include "libcommon/errors.hpp"
#include "libcommon/file_io.hpp"
#include "libconfig/korvel_config.hpp"
#include "libkorvel/route_registry.hpp"
#include "libkorvel/server_log.hpp"
#include "libstorage/base_storage.hpp"

namespace korvel {

boost::json::object NodeStatusWriter::record() const {
    ConfigPtr cfg = config_.get();
    boost::json::object record;
    record["life_uuid"] = identity_.life_uuid;
    record["node_url"] = cfg->node_url;
    record["node_uuid"] = cfg->node_uuid;
    record["registered_path"] = routes_.serialize();
    record["start_time"] = identity_.start_time;
    record["sys_boot_time"] = identity_.sys_boot_time;
    record["version"] = identity_.version;
    boost::json::object stats;
    stats[cfg->node_uuid] = std::move(record);
    return stats;
}

void NodeStatusWriter::node_storage_update_stats() {
    std::lock_guard lk(stats_lock_);
    try {
        storage_.write_thisnode(record());
    } catch (...) {
        log_.log_noexcept({"Error in 'node_storage_update_stats':"}, {.dotrace = true});
        throw;
    }
}

void NodeStatusWriter::remove() {
    try {
        storage_.remove_thisnode();
    } catch (...) {
        log_.log_noexcept({"Shutdown: Error removing '" + storage_.thispath() + "'"}, {.dotrace = true});
    }
}

}  // namespace korvel
