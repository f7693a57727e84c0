/*
 * Loads the byte-array blocks that a Trevik file's entries point to and turns them into run
 * metadata, sample metadata or a database copy. Every path first checks the block's kind. The two
 * metadata readers then parse the bytes as JSON and insist on an object, while the database goes
 * to memory or to disk. The disk path writes a scratch file, compares the byte count with the
 * block's declared size and only then renames the file over the target. The functions share no
 * state beyond the reader passed in.
 */
#include "peltakit/trevikfile/formats/block_readers.h"

#include "peltakit/peltaio/json_fields.h"
#include "peltakit/util/json/field_reader.h"
#include "peltakit/util/sys/io_error.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace peltakit::trevikfile::formats {

namespace {

std::vector<std::uint8_t> ReadBytes(TrevikReader& reader, const peltaio::PeltaBlock& block, const char* what) {
    RequireByteArrayBlock(block, what);
    peltaio::BlockValue value = reader.ReadBlockData(block);
    auto* bytes = std::get_if<std::vector<std::uint8_t>>(&value);
    if (bytes == nullptr) {
        throw peltaio::PeltaFormatError(std::string(what) + " block did not read as bytes");
    }
    // Moves the vector out of the local variant, so a large block is not copied a second time.
    return std::move(*bytes);
}

nlohmann::json ReadJsonObject(TrevikReader& reader, const peltaio::PeltaBlock& block, const char* what) {
    const std::vector<std::uint8_t> bytes = ReadBytes(reader, block, what);
    nlohmann::json j = peltaio::ParseStoredJson(bytes, what);
    if (!j.is_object()) {
        throw peltaio::PeltaFormatError(std::string(what) + " is not a JSON object");
    }
    return j;
}

using util::json::PresentField;
using util::json::ReadField;

/// A new file named after `target` with a random suffix, created
/// exclusively (mode 0600); removed on destruction unless renamed over the
/// target by CommitTo.
struct ScratchFile {
    std::string path;
    int fd = -1;

    // mkostemp overwrites the six X characters in place, so after this call `path` holds the real
    // name. Appending to the target's name keeps both in one directory, and so on one file system,
    // which rename needs.
    explicit ScratchFile(const std::string& target) : path(target + ".XXXXXX") {
        fd = ::mkostemp(path.data(), O_CLOEXEC);
        if (fd < 0) {
            throw util::sys::IoError("open", target, errno);
        }
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    ~ScratchFile() {
        if (fd >= 0) {
            ::close(fd);
        }
        if (!path.empty()) {
            ::unlink(path.c_str());
        }
    }

    // Closes before renaming, so a write error reported late by close still stops the replacement.
    void CommitTo(const std::string& target) {
        const int closing = fd;
        // Cleared before close is tried: if close fails and the throw unwinds, the destructor must
        // not close the same number again.
        fd = -1;
        if (::close(closing) != 0) {
            throw util::sys::IoError("close", target, errno);
        }
        if (::rename(path.c_str(), target.c_str()) != 0) {
            throw util::sys::IoError("rename", target, errno);
        }
        // An empty path tells the destructor there is nothing left to unlink.
        path.clear();
    }
};

// write may take fewer bytes than asked, so this loops: of 10 bytes, if 4 are taken, `data` moves
// on 4, `n` becomes 6 and `written` grows by 4. `written` is added to, not reset, so the caller
// can total several chunks.
void WriteAll(int fd, const std::uint8_t* data, std::size_t n, std::int64_t& written) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw util::sys::IoError("write", "the database copy", errno);
        }
        data += w;
        n -= static_cast<std::size_t>(w);
        written += w;
    }
}

} // namespace

bool IsByteArrayKind(std::int64_t kind) noexcept { return kind == 8 || kind == 25 || kind == 28; }

void RequireByteArrayBlock(const peltaio::PeltaBlock& block, const char* what) {
    if (!IsByteArrayKind(block.Kind)) {
        throw peltaio::PeltaFormatError(std::string(what) + " block kind " + std::to_string(block.Kind) +
                                        " is not a byte array");
    }
}

// Name, description and run type come from the run entry itself; only the `Metadata` part is
// filled from the JSON block.
RunInfoParts ReadRunInfo(TrevikReader& reader, const TrevikRun& run) {
    RunInfoParts out{run.Name, run.Description, run.RunType, {}};
    const nlohmann::json j = ReadJsonObject(reader, run.Metadata, "run metadata");
    ReadField(j, "Chains", out.Metadata.Chains, "run metadata");
    ReadField(j, "HasAntigenSignal", out.Metadata.HasAntigenSignal, "run metadata");
    return out;
}

trevikds::Metadata ReadSampleMetadata(TrevikReader& reader, const TrevikSampleMetadata& entry) {
    const nlohmann::json j = ReadJsonObject(reader, entry.Contents, "sample metadata");
    trevikds::Metadata m;
    ReadField(j, "AdditionalColumns", m.AdditionalColumns, "sample metadata");
    ReadField(j, "Donors", m.Donors, "sample metadata");
    if (const nlohmann::json* wells = PresentField(j, "PerGemWellInfo")) {
        if (!wells->is_object()) {
            throw peltaio::PeltaFormatError("PerGemWellInfo is not an object");
        }
        for (auto it = wells->begin(); it != wells->end(); ++it) {
            const std::string& key = it.key();
            std::int64_t well = 0;
            const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), well);
            // The whole key must be a number that fits: "12" gives 12, while "12a" stops early and
            // an empty or overflowing key sets `ec`.
            if (ec != std::errc() || end != key.data() + key.size()) {
                throw peltaio::PeltaFormatError("PerGemWellInfo key is not a gem well number: " + key);
            }
            trevikds::GemWellInfo info;
            ReadField(it.value(), "Donor", info.Donor, "gem well info");
            ReadField(it.value(), "Origin", info.Origin, "gem well info");
            ReadField(it.value(), "LibraryId", info.LibraryId, "gem well info");
            ReadField(it.value(), "AdditionalData", info.AdditionalData, "gem well info");
            m.PerGemWellInfo[well] = std::move(info);
        }
    }
    return m;
}

std::vector<std::uint8_t> ReadDatabase(TrevikReader& reader, const TrevikDB& entry) {
    return ReadBytes(reader, entry.Database, "database");
}

void ReadDatabaseIntoFile(TrevikReader& reader, const TrevikDB& entry, const std::string& path) {
    const peltaio::PeltaBlock& block = entry.Database;
    // Checked before the scratch file exists, so a refused block creates nothing on disk.
    RequireByteArrayBlock(block, "database");
    // The bytes go to a new file beside `path` (exclusive create, so no link
    // is followed) that is renamed over `path` once complete: a copy another
    // reader has open keeps its bytes, a failed write leaves nothing behind
    // and a link planted at `path` is replaced rather than written through.
    ScratchFile scratch(path);
    std::int64_t written = 0;
    if (block.CompressionType == 1) {
        // gzip cannot be streamed by range: one read, one write.
        const std::vector<std::uint8_t> bytes = ReadDatabase(reader, entry);
        WriteAll(scratch.fd, bytes.data(), bytes.size(), written);
    } else {
        // Raw and BGZF blocks stream in chunks, so a large database is
        // never held in memory whole.
        std::unique_ptr<peltaio::PeltaBlockReader> in = reader.GetPeltaBlockReader(block);
        std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
        for (;;) {
            const peltaio::BlockReadResult r = in->Read(buffer);
            // Written before the end test, because the read that reports the end may also carry
            // bytes.
            WriteAll(scratch.fd, buffer.data(), r.Count, written);
            if (r.EndOfData || r.Count == 0) {
                break;
            }
        }
        in->Close();
    }
    // Must come before CommitTo: on a mismatch the throw removes the scratch file and `path` keeps
    // its old content.
    if (written != block.ArraySize) {
        throw FileFormatError("written file size not equal to internal size");
    }
    scratch.CommitTo(path);
}

} // namespace peltakit::trevikfile::formats
