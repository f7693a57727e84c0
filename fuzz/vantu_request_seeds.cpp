// Writes seed inputs for fuzz_vantu_request into the folder given as the
// only argument: each request message with every field set (nested
// messages a few levels deep, repeated fields with two values), written by
// the protobuf library.

#include "fuzz/fuzz_support.h"
#include "proto/vantu.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>

namespace {

namespace gp = google::protobuf;

// Walks the fields through reflection, so a field added to a message is filled without a change
// here. The values are non-zero because a proto3 field without presence is left out of the bytes
// at zero. In a oneof, setting a later member clears the earlier one.
void Fill(gp::Message& m, int depth) {
    const gp::Descriptor& d = *m.GetDescriptor();
    const gp::Reflection& r = *m.GetReflection();
    for (int i = 0; i < d.field_count(); ++i) {
        const gp::FieldDescriptor& f = *d.field(i);
        const int copies = f.is_repeated() ? 2 : 1;
        for (int k = 0; k < copies; ++k) {
            const bool rep = f.is_repeated();
            switch (f.cpp_type()) {
            // Gives -7 and -6 when repeated; as a plain int32 varint, a negative number is
            // sign-extended and takes ten bytes.
            case gp::FieldDescriptor::CPPTYPE_INT32: rep ? r.AddInt32(&m, &f, -7 + k) : r.SetInt32(&m, &f, -7); break;
            case gp::FieldDescriptor::CPPTYPE_INT64:
                // 1 << 20 is 1048576, which takes three bytes as a plain varint.
                rep ? r.AddInt64(&m, &f, 1 << 20) : r.SetInt64(&m, &f, 1 << 20);
                break;
            case gp::FieldDescriptor::CPPTYPE_UINT32: rep ? r.AddUInt32(&m, &f, 3 + k) : r.SetUInt32(&m, &f, 3); break;
            case gp::FieldDescriptor::CPPTYPE_UINT64: rep ? r.AddUInt64(&m, &f, 9) : r.SetUInt64(&m, &f, 9); break;
            case gp::FieldDescriptor::CPPTYPE_DOUBLE: rep ? r.AddDouble(&m, &f, 0.5) : r.SetDouble(&m, &f, 0.5); break;
            case gp::FieldDescriptor::CPPTYPE_FLOAT: rep ? r.AddFloat(&m, &f, 1.5f) : r.SetFloat(&m, &f, 1.5f); break;
            case gp::FieldDescriptor::CPPTYPE_BOOL: rep ? r.AddBool(&m, &f, true) : r.SetBool(&m, &f, true); break;
            case gp::FieldDescriptor::CPPTYPE_ENUM: rep ? r.AddEnumValue(&m, &f, 1) : r.SetEnumValue(&m, &f, 1); break;
            // Bytes fields share this C++ type, so they get the same text.
            case gp::FieldDescriptor::CPPTYPE_STRING:
                rep ? r.AddString(&m, &f, "name-" + std::to_string(k)) : r.SetString(&m, &f, "name");
                break;
            case gp::FieldDescriptor::CPPTYPE_MESSAGE:
                // The top message is depth 0, so message fields at depth 3 stay unset. Without the
                // limit, a message type that contains itself would recurse without end; with it, a
                // chain of repeated fields makes at most 2 * 2 * 2 = 8 innermost messages.
                if (depth < 3) {
                    Fill(rep ? *r.AddMessage(&m, &f) : *r.MutableMessage(&m, &f), depth + 1);
                }
                break;
            }
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::optional<std::filesystem::path> folder = pelta_fuzz::SeedFolder(argc, argv);
    if (!folder) {
        return 2;
    }
    const std::filesystem::path& dir = *folder;
    vantu::HelloRequest hello;
    vantu::AnalysisRequest analysis;
    vantu::DiffExpRequest diffexp;
    vantu::RegisterImagesReq images;
    int written = 0;
    for (gp::Message* m : std::initializer_list<gp::Message*>{&hello, &analysis, &diffexp, &images}) {
        Fill(*m, 0);
        // The file takes the message's short name, as in seed-HelloRequest, so two listed types
        // must not share one.
        std::ofstream(dir / ("seed-" + m->GetDescriptor()->name()), std::ios::binary) << m->SerializeAsString();
        ++written;
    }
    std::printf("%d seeds in %s\n", written, dir.c_str());
    return 0;
}
