/*
 * Builds a text key from a dataset's path, device, inode, size and modification time, so the key
 * changes as soon as one of them does.
 */
#include "server/autocomplete/dataset_key.h"

namespace server::autocomplete {

std::string DatasetKey(const peltakit::peltaio::PeltaReader& reader) {
    const peltakit::peltaio::FileIdentity& file = reader.Identity();
    const auto [device, inode] = reader.Input().DeviceAndInode();
    return file.Path + "\n" + std::to_string(device) + ":" + std::to_string(inode) + ":" + std::to_string(file.Size) +
           ":" + std::to_string(file.ModifiedSeconds) + "." + std::to_string(file.ModifiedNanoseconds);
}

} // namespace server::autocomplete
