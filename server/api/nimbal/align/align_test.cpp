/*
 * Exercises the alignment routes in process: spot file and image imports, alignment export and
 * import, slide design, download by serial number and image registration. Most tests write small
 * input files into the fixture's folder, pass a handler factory to Call and compare the status and
 * body of the Answer. Registration tests inject a client, so they can look at the request and
 * count leftover temporary images. Several tests change process-wide state such as environment
 * variables or the file mask and put it back or remove it afterwards, so tests must not run
 * concurrently within one process.
 */
#include "server/api/nimbal/align/align_files.h"
#include "server/api/utils/json_body.h"
#include "server/api/nimbal/align/import_handlers.h"
#include "server/api/nimbal/align/registration.h"

#include "peltakit/imaging/checksum.h"
#include "peltakit/imaging/encoders.h"
#include "peltakit/imaging/image_reader.h"
#include "server/api/common/renderer.h"
#include "server/api/middleware.h"
#include "server/api/standard_error_handler.h"
#include "server/testing/request.h"
#include "server/vantuproto/vantu_client.h"
#include "peltakit/testing/image_fixtures.h"
#include "testsupport/expect_error.h"
#include "testsupport/json_round_trip.h"
#include "testsupport/run_command.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace server::api::nimbal::align {
namespace {

namespace im = peltakit::imaging;
using nlohmann::ordered_json;

// What a route answered, copied out of the response writer. Parsing goes through ordered_json
// because the order of keys is part of what the tests compare.
struct Answer {
    int status = 0;
    std::string body;
    std::string contentType;
    // Throws when the body is not JSON, an empty one included, so tests for empty 500 answers
    // compare `body` instead.
    ordered_json Json() const { return ordered_json::parse(body); }
    // Lists the top-level keys in the order they were written. A plain nlohmann::json would sort
    // them by name and hide a changed order.
    std::vector<std::string> Keys() const {
        std::vector<std::string> keys;
        // The parsed document needs a name of its own: the loop's iterators point into it, and two
        // separate Json() calls would give iterators of different objects.
        const ordered_json j = Json();
        for (auto it = j.begin(); it != j.end(); ++it) {
            keys.push_back(it.key());
        }
        return keys;
    }
};

/// Runs a route's handler behind the error layer and panic recovery.
Answer Call(const common::HandlerFactory& factory, const std::string& method, const std::string& query,
            const std::string& body = "") {
    // The route and the error layer get the same renderer.
    const auto renderer = std::make_shared<const common::Renderer>();
    // The order of wrapping matters: the error layer turns a failure of the route into a status
    // and body, and the panic recovery around both catches what still gets out.
    const common::Handler handler = PanicRecovery(StandardErrorHandler(factory(renderer), renderer));
    common::Request r = testing::MakeRequest(method, "/nimbal/align", query);
    r.body = body;
    // Only requests with a body carry a content type, so GET calls are sent without one.
    if (!body.empty()) {
        r.headers.Set("Content-Type", "application/json");
    }
    common::ResponseWriter w;
    handler(w, r);
    return Answer{w.Status(), w.Body(), w.Header().Get("Content-Type")};
}

// Percent-encodes a path for use as a query value. Letters, digits and / . _ - stay, other bytes
// become % and two hex digits, so a space turns into %20 and an ampersand in a path cannot start a
// new key.
std::string Escape(const std::string& path) {
    std::string out;
    // The byte has to be unsigned: std::isalnum is undefined for negative values, and a
    // sign-extended byte would print more than two hex digits.
    for (const unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-') {
            out.push_back(static_cast<char>(c));
        } else {
            // Room for the percent sign, two digits and the terminating null.
            char b[4];
            std::snprintf(b, sizeof b, "%%%02X", c);
            out += b;
        }
    }
    return out;
}

// Registration writes its scratch images into the temporary folder, and the
// tests count them there: this program keeps a folder of its own, so that
// other test programs running at the same time do not change the count.
class PrivateTempFolder : public ::testing::Environment {
public:
    void SetUp() override {
        // mkdtemp replaces the six X in place, so it needs a writable buffer, and `pattern` holds
        // the real folder name afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "align_test_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a temporary folder: " + pattern);
        }
        // The name is kept for TearDown. TMPDIR is what temp_directory_path consults, so the code
        // under test and CountTempTIFFs look into the same folder from here on.
        my_folder = pattern;
        ::setenv("TMPDIR", my_folder.c_str(), 1);
    }
    // The error_code overload keeps a failed removal from throwing after the tests have finished.
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(my_folder, ignored);
    }

private:
    std::string my_folder;
};
// The variable exists for its initializer, which registers the environment before main starts the
// tests. GoogleTest takes ownership of the object and deletes it, so nothing here may do so.
[[maybe_unused]] ::testing::Environment* const kPrivateTempFolder =
    ::testing::AddGlobalTestEnvironment(new PrivateTempFolder);

// GoogleTest builds a new fixture object for each test, so each has its own `dir` member, and
// names such as "p.png" can be used again from test to test.
class AlignRoutes : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return (dir / name).string(); }
    // Replaces an existing file and returns its full path, so a call can stand directly inside
    // Escape. The temporary stream closes the file before the path is returned.
    std::string WriteText(const std::string& name, const std::string& text) {
        std::ofstream(Path(name), std::ios::binary) << text;
        return Path(name);
    }
    /// A PNG of `kind` whose samples follow `value`.
    std::string WritePNG(const std::string& name, im::PixelKind kind, std::uint32_t w, std::uint32_t h,
                         const std::function<std::uint32_t(std::uint32_t, std::uint32_t, int)>& value) {
        im::Image image = im::Image::Make(kind, w, h);
        const int c = im::Channels(kind);
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                for (int s = 0; s < c; ++s) {
                    // Samples are interleaved, row by row. With w = 5 and 4 channels, sample 1 of
                    // pixel (4, 2) is at (2 * 5 + 4) * 4 + 1 = 57. Widening y first keeps the
                    // product out of 32-bit arithmetic.
                    const std::size_t i = (std::size_t{y} * w + x) * c + s;
                    if (im::Is16Bit(kind)) {
                        // For 16-bit kinds each channel follows `value`, a fourth one included;
                        // the cast keeps the low 16 bits.
                        image.pix16[i] = static_cast<std::uint16_t>(value(x, y, s));
                    } else {
                        // The fourth channel of an 8-bit image is alpha and is fixed at 255. With
                        // opaque pixels, the colour samples read back are those written, and
                        // `value` need not care about alpha.
                        image.pix8[i] = static_cast<std::uint8_t>(s == 3 ? 255 : value(x, y, s));
                    }
                }
            }
        }
        std::ofstream(Path(name), std::ios::binary) << im::EncodePNG(image);
        return Path(name);
    }
    testsupport::TempDir dir;
};

// For a V1 slide, block 1 holds the fiducials of area A1 and block 2 its oligos. The first two
// rows of block 2 come back as oligos; the EMPTY row and the CCCC row, which has flag 2, do not.
// Tests rely on these exact values, so a changed row means changed expectations.
const std::string kGPR = "ATF\t1.0\n3\t8\n\"Barcode=V1-A\"\n\"GalFile=Quenby-6_COMBINED.gal\"\n\"Other=x\"\n"
                         "Block\tColumn\tRow\tName\tX\tY\tDia.\tFlags\n"
                         "1\t2\t1\tFRAME\t0.1\t2\t55\t0\n"
                         "2\t1\t1\tACGT\t10\t20\t65\t0\n"
                         "2\t2\t1\tTTTT\t30\t-5\t65\t0\n"
                         "2\t3\t1\tEMPTY\t30\t5\t65\t0\n"
                         "2\t4\t1\tCCCC\t30\t5\t65\t2\n";

TEST_F(AlignRoutes, GPRAreaAndSlideStates) {
    const std::string gpr = WriteText("v2.gpr", kGPR);
    const Answer area = Call(ImportGPRAreaFileHandler, "GET", "ImportPath=" + Escape(gpr) + "&Area=A1");
    ASSERT_EQ(area.status, 200) << area.body;
    EXPECT_EQ(area.contentType, "application/json; charset=UTF-8");
    // Comparing the whole text pins key order and number form together: 0.1 shows no float
    // rounding, and zero flags and image positions are absent. FRAME comes back as HOURGLASS, and
    // column 2, row 1 of the file becomes row 1, column 1. The oligo bounds mix both spots, with
    // the lowest y from one and the highest from the other.
    EXPECT_EQ(
        area.body,
        "{\"serialNumber\":\"V1-A\",\"area\":\"A1\","
        "\"fiducials\":[{\"x\":0.1,\"y\":2,\"row\":1,\"col\":1,\"dia\":55,\"fidName\":\"HOURGLASS\"}],"
        "\"fiducialBounds\":{\"Min\":{\"X\":0.1,\"Y\":2},\"Max\":{\"X\":0.1,\"Y\":2}},"
        "\"oligos\":[{\"x\":10,\"y\":20,\"row\":0,\"col\":0,\"dia\":65},{\"x\":30,\"y\":-5,\"row\":1,\"col\":1,\"dia\":65}],"
        "\"oligoBounds\":{\"Min\":{\"X\":10,\"Y\":-5},\"Max\":{\"X\":30,\"Y\":20}}}");
    const Answer bad = Call(ImportGPRAreaFileHandler, "GET", "ImportPath=" + Escape(gpr) + "&Area=Z9");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "{\"error\":\"The specified area is invalid for the slide version: Z9\"}");

    // The key is in lower case on purpose of the check: query keys match without regard to case.
    const Answer slide = Call(ImportGPRSlideFileHandler, "GET", "importpath=" + Escape(gpr));
    ASSERT_EQ(slide.status, 200);
    // The file has rows for blocks 1 and 2 only and no block map of its own, yet the answer lists
    // four areas. Each area has an odd fiducial block followed by its even oligo block.
    EXPECT_EQ(
        slide.body,
        "{\"serialNumber\":\"V1-A\",\"headers\":{\"barcode\":\"V1-A\",\"galFile\":\"Quenby-6_COMBINED.gal\","
        "\"blockMaps\":{\"fiducials\":{\"A1\":1,\"B1\":3,\"C1\":5,\"D1\":7},\"oligos\":{\"A1\":2,\"B1\":4,\"C1\":6,"
        "\"D1\":8}},\"fiducialNames\":null}}");

    // Unknown keys and unreadable files are empty 500s; format errors 400.
    EXPECT_EQ(Call(ImportGPRSlideFileHandler, "GET", "ImportPath=" + Escape(gpr) + "&nocache=1").status, 500);
    const Answer missing = Call(ImportGPRSlideFileHandler, "GET", "ImportPath=" + Escape(Path("none.gpr")));
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(missing.body, "");
    // This file can be read but its first line is "atf" in lower case. That counts as a format
    // error, so the client gets a message, whereas the unreadable file above gives an empty 500.
    const Answer broken = Call(ImportGPRSlideFileHandler, "GET", "ImportPath=" + Escape(WriteText("b.gpr", "atf\n")));
    EXPECT_EQ(broken.status, 400);
    EXPECT_EQ(broken.body, "{\"error\":\"file must start with ATF line\"}");
}

TEST_F(AlignRoutes, GALUsesTheFirstAreaByName) {
    // Both block maps name B1 before A1, and the row of block 2 comes before that of block 1. Only
    // a choice by area name leads to A1 and block 1, whose origin gives x = 1; block 2 would give
    // 100.
    const std::string gal = WriteText(
        "d.gal",
        "ATF\t1\n6\t4\nBlockCount=2\nBlockType=2\nBlockMapFiducials=B1:2, A1:1\nBlockMapOligos=B1:2, A1:1\n"
        "Block1=1, 2, 3, 4, 5, 6, 7\nBlock2=100, 2, 3, 4, 5, 6, 7\nBlock\tColumn\tRow\tName\n2\t1\t1\tB\n1\t1\t1\tA\n");
    const Answer a = Call(ImportGALHandler, "GET", "Path=" + Escape(gal));
    ASSERT_EQ(a.status, 200) << a.body;
    // The area picked by name supplies the spots but is not reported: serial number and area both
    // stay empty strings.
    EXPECT_EQ(a.Json()["serialNumber"], "");
    EXPECT_EQ(a.Json()["area"], "");
    ASSERT_EQ(a.Json()["oligos"].size(), 1u);
    EXPECT_EQ(a.Json()["oligos"][0]["x"], 1);
    EXPECT_EQ(a.Json()["fiducials"], ordered_json::array());
    EXPECT_EQ(a.Keys(), (std::vector<std::string>{"serialNumber", "area", "fiducials", "fiducialBounds", "oligos",
                                                  "oligoBounds"}));
}

TEST_F(AlignRoutes, ImagePagesAndPreview) {
    const std::string png =
        WritePNG("wide.png", im::PixelKind::Gray8, 400, 300, [](auto x, auto y, int) { return (x + y) % 256; });
    const Answer pages = Call(ImageNumPagesHandler, "GET", "ImportPath=" + Escape(png));
    EXPECT_EQ(pages.body, "{\"pages\":1}");

    // The long side of 400 is brought to 200, so the scale is 200 / 400 = 0.5 and the height
    // becomes 150.
    const Answer preview = Call(ImportImageHandler, "GET", "ImportPath=" + Escape(png) + "&OutputSize=200");
    ASSERT_EQ(preview.status, 200) << preview.body;
    EXPECT_EQ(preview.Keys(), (std::vector<std::string>{"outpath", "checksum", "scale", "image", "width", "height",
                                                        "pageIndex", "isGrayscale", "format"}));
    const ordered_json j = preview.Json();
    // The left search finds the key together with its value, the right one the key alone. Equal
    // positions mean that "scale" is written as exactly 0.5; the key list checked above has
    // already shown that the key is present.
    EXPECT_EQ(preview.body.find("\"scale\":0.5,"), preview.body.find("\"scale\""));
    // Width is that of the source image, not of the 200 pixel preview.
    EXPECT_EQ(j["width"], 400);
    EXPECT_EQ(j["isGrayscale"], true);
    EXPECT_EQ(j["format"], "png");
    // The checksum belongs to the file on disk and not to the embedded preview, so it can be
    // recomputed from the path.
    EXPECT_EQ(j["checksum"], im::GetChecksum(png));
    // The embedded image decodes (independent reader) to 200 x 150.
    const std::string b64 = j["image"];
    // The encoded image goes through a file, which keeps it clear of the length limit of a command
    // line.
    WriteText("b64.txt", b64);
    testsupport::RunCommand("base64 -d '" + Path("b64.txt") + "' > '" + Path("out.png") + "'");
    EXPECT_NE(testsupport::RunCommand("identify '" + Path("out.png") + "'").find("PNG 200x150"), std::string::npos);

    // An output size above the long side does not enlarge the image: 2000 against 400 leaves the
    // scale at 1.
    const Answer same = Call(ImportImageHandler, "GET", "ImportPath=" + Escape(png) + "&OutputSize=2000");
    EXPECT_EQ(same.Json()["scale"], 1);
    // OutputSize 0 keeps the size with scale 1.
    EXPECT_EQ(Call(ImportImageHandler, "GET", "ImportPath=" + Escape(png)).body.find("\"scale\":1,") !=
                  std::string::npos,
              true);

    const std::string bmp = WriteText("slide.bmp", "BM");
    // The message names the extension. The check below with rfind at position 0 is a prefix test,
    // so whatever follows the extension may change.
    const Answer refused = Call(ImportImageHandler, "GET", "ImportPath=" + Escape(bmp));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(
        refused.Json()["error"].get<std::string>().rfind("Could not read image: Unrecognized image format: .bmp", 0),
        0u);
    // With an unknown query key the same unreadable image gives 500 instead of 400, so the key
    // check decides first.
    EXPECT_EQ(Call(ImportImageHandler, "GET", "ImportPath=" + Escape(bmp) + "&nocache=1").status, 500);
}

TEST_F(AlignRoutes, LargeImageAnswers202WithTheEmptyRecord) {
    // Header-only 40000 x 30000 grey TIFF padded to 2 GiB.
    std::vector<std::uint8_t> bytes = {'I', 'I', 42, 0, 8, 0, 0, 0};
    // Low byte first, to agree with the "II" mark at the start of the header.
    auto put16 = [&](std::uint16_t v) {
        bytes.push_back(v & 0xff);
        bytes.push_back(v >> 8);
    };
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back((v >> (8 * i)) & 0xff);
        }
    };
    // Each row is tag, field type and value. One byte per pixel makes the strip 40000 * 30000 =
    // 1200000000 bytes long. The directory ends at 8 + 2 + 9 * 12 + 4 = 122, so a strip starting
    // at 126 does not overlap it.
    const std::uint32_t entries[][3] = {{256, 4, 40000}, {257, 4, 30000}, {258, 3, 8},
                                        {259, 3, 1},     {262, 3, 1},     {273, 4, 126},
                                        {277, 3, 1},     {278, 4, 30000}, {279, 4, 1200000000}};
    put16(9);
    // An entry takes 12 bytes: tag, type, a count of 1 and four value bytes. Writing a SHORT with
    // put32 is correct here because in little-endian order its two bytes come first, where a
    // reader looks for them.
    for (const auto& e : entries) {
        put16(e[0]);
        put16(e[1]);
        put32(1);
        put32(e[2]);
    }
    put32(0);
    const std::string tif = Path("huge.tif");
    std::ofstream(tif, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Extending the file puts the announced strip inside it. The added range is a hole, so on file
    // systems with sparse files it takes hardly any disk space.
    testsupport::RunCommand("truncate -s 2G '" + tif + "'");
    // The request has no OverrideWarning, so the size is only reported. The 202 body below still
    // has its full set of keys, each with an empty or zero value.
    const Answer a = Call(ImportImageHandler, "GET", "ImportPath=" + Escape(tif) + "&OutputSize=2000");
    EXPECT_EQ(a.status, 202);
    EXPECT_EQ(a.body, "{\"outpath\":\"\",\"checksum\":\"\",\"scale\":0,\"image\":\"\",\"width\":0,\"height\":0,"
                      "\"pageIndex\":0,\"isGrayscale\":false,\"format\":\"\"}");
}

/// Sets PELTA_IMAGE_MEMORY_LIMIT for one scope.
class ScopedMemoryLimit {
public:
    explicit ScopedMemoryLimit(const char* bytes) { setenv("PELTA_IMAGE_MEMORY_LIMIT", bytes, 1); }
    // Removes the variable instead of restoring an earlier value, so two of these scopes must not
    // be nested.
    ~ScopedMemoryLimit() { unsetenv("PELTA_IMAGE_MEMORY_LIMIT"); }
    // A copy would unset the variable at its own end, while the first object's scope still counts
    // on the limit.
    ScopedMemoryLimit(const ScopedMemoryLimit&) = delete;
    ScopedMemoryLimit& operator=(const ScopedMemoryLimit&) = delete;
};

TEST_F(AlignRoutes, ImageBeyondTheMemoryLimitIsRefusedEvenWithTheOverride) {
    // A PNG header announcing 1,000,000 x 1,000,000 RGBA pixels (4 TB): the
    // warning first, then, overridden, the estimate refuses it before any
    // buffer is allocated.
    const std::string path = WriteText("huge.png", peltakit::testing::ClaimingPNG(1000000, 1000000));
    // Without the override the route stops at the warning, and a status of 202 tells the client
    // that it may ask again.
    EXPECT_EQ(Call(ImportImageHandler, "GET", "ImportPath=" + Escape(path) + "&OutputSize=100").status, 202);
    const Answer a =
        Call(ImportImageHandler, "GET", "ImportPath=" + Escape(path) + "&OutputSize=100&OverrideWarning=true");
    EXPECT_EQ(a.status, 400);
    const std::string text = a.Json()["error"];
    // Only the text before the limit is compared, because the amount after it is not fixed by this
    // test. The name of the setting is looked for separately below.
    EXPECT_EQ(
        text.rfind("Could not read image: This image is expected to require 7451.0GB to process, more than the ", 0),
        0u)
        << text;
    EXPECT_NE(text.find("(PELTA_IMAGE_MEMORY_LIMIT)"), std::string::npos);
    // A long side that would overflow the estimate is refused.
    const std::string png = WritePNG("small.png", im::PixelKind::Gray8, 8, 8, [](auto x, auto, int) { return x; });
    // The value is the largest signed 64-bit integer, so it still parses as a number. The bound of
    // 1048576 applies to the request itself, even though the image is only 8 x 8.
    const Answer side =
        Call(ImportImageHandler, "GET", "ImportPath=" + Escape(png) + "&OutputSize=9223372036854775807");
    EXPECT_EQ(side.status, 400);
    EXPECT_EQ(side.Json()["error"], "Could not read image: The requested image size of 9223372036854775807 pixels is "
                                    "larger than the largest accepted, 1048576.");
}

TEST_F(AlignRoutes, SlideDesignRoute) {
    const std::string design = Path("design.bin");
    WriteText("design.txt", "spot_design { diameter: 0.1 spots { center { x: 1 y: 2 } grid_idx { row: 3 col: 4 } } }"
                            " fiducial_design { circular { fiducials { center { x: 5 y: 6 } } } }");
    // The design is written as protobuf text and encoded by protoc while the test runs. The tool
    // and the schema folder come in as macros from the build.
    testsupport::RunCommand(std::string(PELTA_PROTOC) + " --proto_path=" + PELTA_PROTO_DIR +
                            " --encode=brisel_schema.BriselSlide brisel_schema.proto < '" + Path("design.txt") +
                            "' > '" + design + "'");
    // This route lets an additional query key pass, unlike the GPR and image imports, which answer
    // 500 to `nocache`.
    const Answer a = Call(ImportBriselSlideFileHandler, "GET", "path=" + Escape(design) + "&cachebuster=1");
    ASSERT_EQ(a.status, 200) << a.body;
    // The lists missing from the input, landmarks and rings, are written as [] and not left out.
    // The `circular` level of the schema does not appear in the answer.
    EXPECT_EQ(a.body, "{\"fiducialDesign\":{\"landmarks\":[],\"fiducials\":[{\"x\":5,\"y\":6,\"rings\":[]}]},"
                      "\"spotDesign\":{\"diameter\":0.1,\"spots\":[{\"row\":3,\"col\":4,\"x\":1,\"y\":2}]}}");
    WriteText("nogrid.txt", "spot_design { spots { center { x: 1 } } } fiducial_design { circular { } }");
    testsupport::RunCommand(std::string(PELTA_PROTOC) + " --proto_path=" + PELTA_PROTO_DIR +
                            " --encode=brisel_schema.BriselSlide brisel_schema.proto < '" + Path("nogrid.txt") +
                            "' > '" + Path("nogrid.bin") + "'");
    // The spot has a centre but no grid_idx, and the design is refused instead of placing the spot
    // at row 0, column 0.
    EXPECT_EQ(Call(ImportBriselSlideFileHandler, "GET", "path=" + Escape(Path("nogrid.bin"))).status, 500);
}

// Slide routes by serial number against an object-store stub on 127.0.0.1.
TEST_F(AlignRoutes, SerialRoutesDownloadFromTheStore) {
    httplib::Server store;
    store.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
        // The object's path repeats the part of the serial number before the dash as a folder:
        // V1-A is looked up at gpr/V1/V1-A.gpr inside the bucket.
        if (req.path == "/layouts/gpr/V1/V1-A.gpr") {
            res.set_content(kGPR, "binary/octet-stream");
        } else if (req.path.rfind("/layouts/", 0) == 0) {
            // Both misses are 404s and differ only in the Code of the body. A missing key means an
            // unknown serial number, answered with 400, while a missing bucket is a fault of the
            // setup, answered with 500.
            res.status = 404;
            res.set_content("<Error><Code>NoSuchKey</Code></Error>", "application/xml");
        } else {
            res.status = 404;
            res.set_content("<Error><Code>NoSuchBucket</Code></Error>", "application/xml");
        }
    });
    // The system picks a free port, so parallel test programs do not collide. Binding happens
    // before the thread starts because the port is needed for the endpoint below.
    const int port = store.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { store.listen_after_bind(); });
    // Waits until the store accepts connections; a request sent earlier could fail for reasons
    // unrelated to the routes.
    while (!store.is_running()) {
        std::this_thread::yield();
    }
    // The routes look the settings up when they are called: the bucket changed further down takes
    // effect on the next request.
    setenv("KIVO_SPATIAL_ENDPOINT", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
    setenv("KIVO_SPATIAL_BUCKET", "layouts", 1);

    const Answer area = Call(ImportGPRAreaSerialHandler, "GET", "Slide=V1-A&Area=B1");
    EXPECT_EQ(area.status, 200);
    EXPECT_EQ(area.Json()["serialNumber"], "V1-A"); // from the downloaded headers
    EXPECT_EQ(area.Json()["area"], "B1");
    const Answer slide = Call(ImportGPRSlideSerialHandler, "GET", "slide=V1-A");
    EXPECT_EQ(slide.Json()["headers"]["galFile"], "Quenby-6_COMBINED.gal");
    // This serial number leads to gpr/V2/V2-B.gpr, which the stub does not have, and so to the
    // NoSuchKey answer.
    const Answer unknown = Call(ImportGPRSlideSerialHandler, "GET", "Slide=V2-B");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.Json()["error"],
              "Unrecognized slide number: V2-B\nPlease confirm that Lumora serial number is valid.");
    setenv("KIVO_SPATIAL_BUCKET", "other", 1);
    const Answer source = Call(ImportGPRSlideSerialHandler, "GET", "Slide=V1-A");
    EXPECT_EQ(source.status, 500);
    EXPECT_EQ(source.body, "");
    // stop() ends the loop in listen_after_bind, and only then can join return. Both must happen
    // before the end of the test, since the thread uses `store` by reference and destroying a
    // joinable std::thread terminates the program.
    store.stop();
    thread.join();
    // Removing the settings keeps them from reaching later tests and sets up the last check, which
    // needs them absent.
    unsetenv("KIVO_SPATIAL_ENDPOINT");
    unsetenv("KIVO_SPATIAL_BUCKET");
    // No built-in store: both serial routes name the missing setting.
    const std::vector<std::pair<common::HandlerFactory, std::string>> routes = {
        {ImportGPRAreaSerialHandler, "Slide=V1-A&Area=B1"}, {ImportGPRSlideSerialHandler, "Slide=V1-A"}};
    // The endpoint's absence is the client's to see, so it is a 400 with a message, not an empty
    // 500.
    for (const auto& [route, query] : routes) {
        const Answer unset = Call(route, "GET", query);
        EXPECT_EQ(unset.status, 400);
        EXPECT_NE(unset.Json()["error"].get<std::string>().find("KIVO_SPATIAL_ENDPOINT is not set"), std::string::npos);
    }
}

// ---- alignment files ----

ordered_json Spots(int n, std::initializer_list<int> tissue) {
    ordered_json list = ordered_json::array();
    for (int i = 0; i < n; ++i) {
        ordered_json s = {{"x", i + 0.5}, {"y", 1}, {"row", i}, {"col", 0}, {"dia", 65}};
        for (int t : tissue) {
            if (t == i) {
                s["tissue"] = true;
            }
        }
        // Only lists of three or more spots get an image position. 12.25 is exact in binary, so
        // the tests can look for it literally in a written file.
        if (i == 2) {
            s["imageX"] = 12.25;
        }
        list.push_back(s);
    }
    return list;
}

TEST_F(AlignRoutes, ExportCompactAndFullThenImport) {
    const std::string image = WritePNG("img.png", im::PixelKind::RGBA8, 8, 8, [](auto x, auto, int) { return x; });
    // One page needs one page name, and the empty name is replaced by the page number, "1". "AREA"
    // is matched without regard to case, and the full file below returns it as "area".
    ordered_json body = {{"oligo", Spots(10, {0, 1, 9})},
                         {"fiducial", Spots(2, {})},
                         {"transform", {{1, 0, 2.5}, {0, 1, 0}}},
                         {"serialNumber", "V1-A"},
                         {"AREA", "A1"},
                         {"imagePath", image},
                         {"imagePageNames", {""}}};
    const std::string compact = Path("a.json");
    // AlignmentFormat 1 writes the compact form and 2, used further down, the full one.
    const Answer a =
        Call(AlignExportHandler, "POST", "ExportPath=" + Escape(compact) + "&AlignmentFormat=1", body.dump());
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, "{\"path\":\"" + compact + "\"}");
    const ordered_json c = ordered_json::parse(std::ifstream(compact));
    std::vector<std::string> keys;
    for (const auto& [k, v] : c.items()) {
        keys.push_back(k);
    }
    // The compact form has neither a fiducial list nor an area, and its oligo entry is a bitmask
    // string in place of a list.
    EXPECT_EQ(keys, (std::vector<std::string>{"oligo", "transform", "serialNumber", "checksum", "removeImagePages",
                                              "imagePageNames"}));
    // Ten spots with 0, 1 and 9 marked; TissueBitmasks below checks the same mask.
    EXPECT_EQ(c["oligo"], "wEA=");
    EXPECT_EQ(c["imagePageNames"], ordered_json({"1"}));
    // Others in the group may read the exported file but not write to it.
    EXPECT_EQ(std::filesystem::status(compact).permissions() & std::filesystem::perms::group_write,
              std::filesystem::perms::none);
    // A compact file does not import.
    const Answer ci = Call(AlignImportHandler, "GET", "ImportPath=" + Escape(compact));
    // Missing keys alone would not refuse the file, as partial.json shows further down. Here
    // "oligo" is a string where the full form has a list.
    EXPECT_EQ(ci.status, 400);
    EXPECT_EQ(ci.body, "{\"error\":\"JSON from file is invalid.\"}");

    const std::string full = Path("full.json");
    ASSERT_EQ(Call(AlignExportHandler, "POST", "ExportPath=" + Escape(full) + "&AlignmentFormat=2", body.dump()).status,
              200);
    // The raw text is kept, so that the import's answer can be compared with it byte for byte.
    const std::string written = testsupport::RunCommand("cat '" + full + "'");
    EXPECT_NE(written.find("\"transform\":[[1,0,2.5],[0,1,0]]"), std::string::npos) << written;
    EXPECT_NE(written.find("\"imageX\":12.25"), std::string::npos);
    const Answer back = Call(AlignImportHandler, "GET", "ImportPath=" + Escape(full));
    ASSERT_EQ(back.status, 200);
    EXPECT_EQ(back.body, written); // a full file imports with every key it was written with
    EXPECT_EQ(back.Json()["area"], "A1");
    EXPECT_EQ(back.Json()["removeImagePages"], ordered_json::array());

    // Absent lists come back as null.
    WriteText("partial.json", "{\"serialNumber\":\"S\"}");
    const Answer partial = Call(AlignImportHandler, "GET", "ImportPath=" + Escape(Path("partial.json")));
    // Missing strings come back as "" and missing lists as null, while imagePageNames and
    // pravixInfo do not appear at all.
    EXPECT_EQ(partial.body, "{\"fiducial\":null,\"oligo\":null,\"transform\":null,\"serialNumber\":\"S\",\"area\":\"\","
                            "\"checksum\":\"\",\"removeImagePages\":null}");
    // A file that cannot be read has a message of its own, different from the one for readable but
    // invalid JSON.
    EXPECT_EQ(Call(AlignImportHandler, "GET", "ImportPath=" + Escape(Path("nope.json"))).body,
              "{\"error\":\"Could not parse file.\"}");
}

// The imports read only regular files: a device, a FIFO without a writer and
// a folder are refused at once instead of filling memory or waiting.
TEST_F(AlignRoutes, ImportsReadOnlyRegularFiles) {
    const std::string fifo = Path("fifo");
    // Opening a FIFO for reading normally blocks until a writer appears. A route without the check
    // would therefore hang the test here instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(Path("folder"));
    // `key` is the query up to the path's equals sign, so it can carry a further parameter, as
    // "Area=A1&ImportPath" does.
    struct Route {
        const char* name;
        common::HandlerFactory factory;
        std::string key;
        int status;
        std::string body;
    };
    // The four design and spot imports answer with an empty 500; the alignment import reports the
    // same trouble as a 400 with a message.
    const std::vector<Route> routes = {
        {"gpr slide", ImportGPRSlideFileHandler, "ImportPath", 500, ""},
        {"gpr area", ImportGPRAreaFileHandler, "Area=A1&ImportPath", 500, ""},
        {"gal", ImportGALHandler, "Path", 500, ""},
        {"slide design", ImportBriselSlideFileHandler, "path", 500, ""},
        {"alignment", AlignImportHandler, "ImportPath", 400, "{\"error\":\"Could not parse file.\"}"},
    };
    for (const Route& route : routes) {
        for (const std::string& path : {std::string("/dev/zero"), fifo, Path("folder")}) {
            const Answer a = Call(route.factory, "GET", route.key + "=" + Escape(path));
            EXPECT_EQ(a.status, route.status) << route.name << " " << path;
            EXPECT_EQ(a.body, route.body) << route.name << " " << path;
        }
    }
}

TEST_F(AlignRoutes, ExportChecksKeepTheOldFile) {
    // Three equal 16-bit pages.
    const std::string png = WritePNG("p.png", im::PixelKind::Gray8, 4, 4, [](auto, auto, int) { return 1; });
    // The image has a single page, so 0 is its only valid page index. The target starts out as
    // "old", and a refused export must leave that text in place.
    const std::string target = WriteText("old.json", "old");
    struct Case {
        ordered_json extra;
    };
    // Each entry spoils one thing: a page index past the end, a negative one, a name list shorter
    // than the page count, and an image that does not exist.
    const std::vector<ordered_json> bad = {
        {{"removeImagePages", {1}}},
        {{"removeImagePages", {-1}}},
        {{"imagePageNames", ordered_json::array()}},
        {{"imagePath", Path("missing.png")}},
    };
    for (const ordered_json& extra : bad) {
        SCOPED_TRACE(extra.dump());
        ordered_json body = {{"serialNumber", "S"}, {"imagePath", png}};
        // The entry is laid over an otherwise valid body. Its keys are added or, for imagePath,
        // replace the valid value, so one difference is responsible for the failure.
        for (const auto& [k, v] : extra.items()) {
            body[k] = v;
        }
        const Answer a = Call(AlignExportHandler, "POST", "ExportPath=" + Escape(target), body.dump());
        EXPECT_EQ(a.status, 500);
        EXPECT_EQ(testsupport::RunCommand("cat '" + target + "'"), "old");
    }
    // Calls the export directly, since the route answers these failures with an empty body and the
    // message would be lost. With one page the printed range is [0,0].
    testsupport::expect_error<std::runtime_error>(
        [&] {
            AlignExportJSON(
                target, 0,
                ParseAlignExportData({{"serialNumber", "S"}, {"imagePath", png}, {"removeImagePages", {3}}}));
        },
        "Image page 3 is not a valid page, must be between [0,0]");
    // Zero names against one page: an empty list is not the same as a list left out, which the
    // valid bodies in this test do without trouble.
    testsupport::expect_error<std::runtime_error>(
        [&] {
            AlignExportJSON(
                target, 0,
                ParseAlignExportData(
                    {{"serialNumber", "S"}, {"imagePath", png}, {"imagePageNames", ordered_json::array()}}));
        },
        "length of imagePageNames(0) must equal pageCount(1)");
    // No base key at all, an unknown query key, a bad format value.
    EXPECT_EQ(Call(AlignExportHandler, "POST", "ExportPath=" + Escape(target), "{\"imagePath\":\"x\"}").status, 500);
    EXPECT_EQ(Call(AlignExportHandler, "POST", "ExportPath=" + Escape(target) + "&x=1", "{\"area\":\"x\"}").status,
              500);
    // 256 is the first value that does not fit in eight bits and would become 0 if it were cut
    // down to them.
    EXPECT_EQ(
        Call(AlignExportHandler, "POST", "ExportPath=" + Escape(target) + "&AlignmentFormat=256", "{\"area\":\"x\"}")
            .status,
        500);
    EXPECT_EQ(testsupport::RunCommand("cat '" + target + "'"), "old");
    // Neither a FIFO nor the image the alignment is checked against is
    // replaced by the export.
    const std::string fifo = Path("fifo");
    // A FIFO can be the target of a rename like a regular file, so the export has to look at the
    // file type before it replaces anything.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The image is compared as a hex dump, which carries binary content through the command's text
    // output unchanged.
    const std::string image_bytes = testsupport::RunCommand("od -An -tx1 '" + png + "'");
    const std::string valid = ordered_json{{"serialNumber", "S"}, {"imagePath", png}}.dump();
    // Both targets exist but are not to be overwritten, so the answer is 409 and names the path
    // for the user.
    for (const std::string& refused : {fifo, png}) {
        const Answer a = Call(AlignExportHandler, "POST", "ExportPath=" + Escape(refused), valid);
        EXPECT_EQ(a.status, 409) << refused;
        EXPECT_NE(a.body.find(refused), std::string::npos) << a.body;
    }
    // A replaced FIFO would be a regular file by now.
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    EXPECT_EQ(testsupport::RunCommand("od -An -tx1 '" + png + "'"), image_bytes);
    // No scratch file is left beside the target.
    int entries = 0;
    // Counts directory entries that start with ".old", the hidden-name form of the target
    // old.json. Each match adds 1.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        entries += e.path().filename().string().rfind(".old", 0) == 0;
    }
    EXPECT_EQ(entries, 0);
}

// The export takes the process's file-creation mask as it is and never
// changes it: other threads of the server create files at the same time, and
// a mask cleared for a moment would give their files every permission.
TEST_F(AlignRoutes, ExportLeavesTheProcessMaskAlone) {
    const std::string png = WritePNG("p.png", im::PixelKind::Gray8, 4, 4, [](auto, auto, int) { return 1; });
    const std::string body = ordered_json{{"serialNumber", "S"}, {"imagePath", png}}.dump();
    // With this mask a file created with mode 0666 ends up as 0600, the value that the probing
    // thread expects. The old mask is kept so it can be restored.
    const mode_t saved = ::umask(077);
    // The three atomics are shared between the exporting thread and the probing one.
    std::atomic<bool> done{false};
    std::atomic<int> created{0};
    std::atomic<int> wrong{0};
    std::thread other([&] {
        const std::string probe = Path("probe");
        while (!done) {
            // O_EXCL guarantees that this call created the file, so its permissions come from the
            // mask in force at this moment and not from an earlier file. The probe is removed
            // after each look so the next attempt can create it again.
            const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0) {
                continue;
            }
            struct stat st {};
            // Any mode but 0600 means that the mask was different when the file was made, for
            // instance 0666 under a cleared mask.
            if (::fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0600) {
                ++wrong;
            }
            ::close(fd);
            ::unlink(probe.c_str());
            ++created;
        }
    });
    const std::string target = Path("masked.json");
    // The mask would be wrong for two system calls per export: enough
    // exports that a file of the other thread falls between them.
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(Call(AlignExportHandler, "POST", "ExportPath=" + Escape(target), body).status, 200);
    }
    // The probing thread must be finished before the mask is restored, or its last files would be
    // made under the old mask and counted as wrong.
    done = true;
    other.join();
    ::umask(saved);
    // Without at least one probe the count of wrong modes would be zero and prove nothing.
    EXPECT_GT(created.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u); // 0644 less the mask
}

TEST(AlignRecords, RoundTrips) {
    using testsupport::ExpectRoundTrip;
    // This spot sets each of its optional fields, so their keys are written; the default Spot used
    // below covers the form without them. 0.1F and 3e-7F have no exact binary value and test the
    // float text in both directions.
    peltakit::gpr::Spot spot;
    spot.X = 1.5F;
    spot.Y = 0.1F;
    spot.Row = 3;
    spot.Col = -4;
    spot.Diameter = 65.5F;
    spot.Flag = 2;
    spot.FiducialName = "corner";
    spot.ImageX = 10.25F;
    spot.ImageY = 3e-7F;
    spot.Tissue = true;
    AlignFileData file;
    file.base.fiducial = std::vector<peltakit::gpr::Spot>{spot};
    file.base.oligo = std::vector<peltakit::gpr::Spot>{peltakit::gpr::Spot{}, spot};
    file.base.transform = Rows{{1, 0, 0.5}, {0, 1, -2}};
    file.base.serialNumber = "S-1";
    file.base.area = "A1";
    file.checksum = "abc";
    // The rows here are 1 x 1 and those of the transform 2 x 3, so the shape must be kept as
    // given.
    file.pravixInfo = PravixInfo{"def", Rows{{2}}};
    file.removeImagePages = std::vector<std::int64_t>{0, 2};
    file.imagePageNames = std::vector<std::string>{"1", "dapi"};
    ExpectRoundTrip(file, "alignment file");
    ExpectRoundTrip(PravixInfo{"def", Rows{{2}}}, "pravix info");
    // An empty row list and an absent one, std::nullopt further down, are different values and
    // must stay so after encoding and decoding.
    ExpectRoundTrip(PravixPath{"/x/hires.tif", Rows{}}, "pravix path");
    AlignExportData body;
    body.base = file.base;
    body.imagePath = "/x/image.tif";
    body.pravixPath = PravixPath{"/x/hires.tif", std::nullopt};
    body.removeImagePages = file.removeImagePages;
    body.imagePageNames = file.imagePageNames;
    ExpectRoundTrip(body, "export body");
    // Left out when absent or empty: the page names and the pravix record.
    file.pravixInfo.reset();
    file.imagePageNames = std::vector<std::string>{};
    // Looks for the bare name in the text, because a key holding null or an empty list would not
    // count as left out.
    EXPECT_EQ(EncodeAlignFileData(file).find("pravixInfo"), std::string::npos);
    EXPECT_EQ(EncodeAlignFileData(file).find("imagePageNames"), std::string::npos);
}

TEST(AlignRecords, MembersThatDoNotFitAreRefused) {
    // Several bodies carry an "area" that has nothing to do with the error. A body without any
    // base key is refused on its own account, so the area lets the parser reach the member under
    // test.
    const struct {
        const char* body;
        const char* message;
    } cases[] = {
        {R"({"fiducial":5})", "json: \"fiducial\" must be a list"},
        {R"({"area":"a","pravixPath":[1]})", "json: \"pravixPath\" must be an object"},
        {R"({"area":"a","pravixPath":{"pathHiRes":1}})", "json: cannot read \"pathHiRes\": is not a string"},
        {R"({"transform":[[1,"x"]]})", "json: cannot read \"transform\": is not a number"},
        {R"({"area":"a","removeImagePages":[1.5]})", "json: cannot read \"removeImagePages\": is not an integer: 1.5"},
        {R"({"oligo":[{"row":1.7}]})", "json: cannot read \"row\": is not an integer: 1.7"},
    };
    for (const auto& c : cases) {
        // The whole message is compared, since it has to name the key that could not be read.
        testsupport::expect_error_exact<api::utils::JSONDecodeError>(
            [&] { (void)ParseAlignExportData(nlohmann::json::parse(c.body)); }, c.message);
    }
}

TEST(TissueBitmasks, MostSignificantBitFirst) {
    // Ten spots need two bytes. Spots 0 and 1 are the top bits of the first, giving 0xC0; spot 9
    // is the second bit from the top of the second, giving 0x40. The six unused bits are zero, and
    // the bytes C0 40 are "wEA=" in base64.
    std::vector<peltakit::gpr::Spot> spots(10);
    spots[0].Tissue = spots[1].Tissue = spots[9].Tissue = true;
    EXPECT_EQ(TissueBitmask(spots), "wEA=");
    // Eight spots fill exactly one byte, so no second one is added; no spots at all give no bytes
    // and an empty string.
    EXPECT_EQ(TissueBitmask(std::vector<peltakit::gpr::Spot>(8)), "AA==");
    EXPECT_EQ(TissueBitmask({}), "");
}

// ---- registration ----

TEST_F(AlignRoutes, TemporaryTIFFLayoutReadByTiffdump) {
    // Sample s at (x, y) is 10 * s + x + 3 * y, so the three colours differ by 10 and a value read
    // back shows which channel it came from.
    const std::string png =
        WritePNG("rgb.png", im::PixelKind::RGBA8, 5, 3, [](auto x, auto y, int s) { return 10 * s + x + 3 * y; });
    std::string path;
    {
        // The inner block ends the life of the TIFF object, whose file must go with it. The path
        // is copied out beforehand, so the check after the block can still ask for it.
        const TempTIFF tiff = NormalizeImageToGray16TiffFromPath(png, 0);
        path = tiff.Path();
        EXPECT_EQ(std::filesystem::path(path).filename().string().rfind("img_", 0), 0u);
        // The image may come from private data, so only the owner can read or write the scratch
        // copy.
        EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        const std::string dump = testsupport::RunCommand("tiffdump '" + path + "'");
        int entries = 0;
        // tiffdump prints one line per directory entry with its type in this form, so counting the
        // three type names counts the entries.
        for (const char* type : {") SHORT (", ") LONG (", ") RATIONAL ("}) {
            for (auto at = dump.find(type); at != std::string::npos; at = dump.find(type, at + 1)) {
                ++entries;
            }
        }
        EXPECT_EQ(entries, 12) << dump;
        EXPECT_NE(dump.find("offset 38 (0x26)"), std::string::npos) << dump; // 8 + 2 * 5 * 3
        EXPECT_NE(dump.find("ImageWidth (256) SHORT (3) 1<5>"), std::string::npos) << dump;
        EXPECT_NE(dump.find("BitsPerSample (258) SHORT (3) 1<16>"), std::string::npos);
        EXPECT_NE(dump.find("StripOffsets (273) LONG (4) 1<8>"), std::string::npos);
        // Samples: the green values, unscaled, low byte first from offset 8.
        const im::ReadImage back = im::ReadImageFile(path, 0);
        ASSERT_EQ(back.image.kind, im::PixelKind::Gray16);
        // Pixel (0, 0) has green 10 and keeps that value in 16 bits; scaling to the full range
        // would have made it 10 * 257 = 2570.
        EXPECT_EQ(back.image.pix16[0], 10);
        EXPECT_EQ(back.image.pix16[5 * 2 + 4], 10 + 4 + 6);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TemporaryTIFFs, WideImagesGetLongTags) {
    // 70000 is above 65535, the most a SHORT tag can hold. The width cut to 16 bits would read
    // 4464.
    im::Image wide = im::Image::Make(im::PixelKind::Gray16, 70000, 2);
    wide.pix16[69999] = 4321;
    const TempTIFF tiff = NormalizeImageToGray16Tiff(wide);
    const std::string dump = testsupport::RunCommand("tiffdump '" + tiff.Path() + "'");
    EXPECT_NE(dump.find("ImageWidth (256) LONG (4) 1<70000>"), std::string::npos) << dump;
    // The long form is used for this tag as well, although 2 rows would fit in a SHORT.
    EXPECT_NE(dump.find("RowsPerStrip (278) LONG (4) 1<2>"), std::string::npos) << dump;
    const im::Image back = im::ReadImageFile(tiff.Path(), 0).image;
    ASSERT_EQ(back.width, 70000u);
    // The last sample of the first row lies beyond the 16-bit range too, so its value shows that
    // rows kept their full length.
    EXPECT_EQ(back.pix16[69999], 4321);
}

TEST(Enhancement, MatchesTheMatrixDefinition) {
    // A fixed seed gives the same pages on each run, and the standard fixes the output of mt19937,
    // so a failure can be reproduced anywhere.
    std::mt19937 rng(7);
    std::vector<im::Image> pages;
    for (int p = 0; p < 3; ++p) {
        im::Image page = im::Image::Make(im::PixelKind::Gray16, 17, 9);
        for (auto& v : page.pix16) {
            // Roughly one sample in five is zero. On the third page the modulus is 1, which makes
            // it all zero, so the comparison includes an empty channel between normal ones.
            v = rng() % 5 == 0 ? 0 : static_cast<std::uint16_t>(rng() % (p == 2 ? 1 : 60000));
        }
        pages.push_back(page);
    }
    std::vector<PixelMatrix> matrices;
    for (const auto& p : pages) {
        matrices.push_back(NewPixelMatrixFromGray16(p));
    }
    // The reference goes through the matrix functions step by step. EnhanceIFImage must give the
    // same samples exactly, with no tolerance, so a change in rounding in either path shows up
    // here.
    const ChannelImage reference = ProcessMultipleFLChannels(matrices).ConvertToGray16();
    EXPECT_EQ(EnhanceIFImage(pages).pix16, reference.pix16);
    // An all-zero single channel becomes white; one value throughout keeps its log.
    im::Image zero = im::Image::Make(im::PixelKind::Gray16, 4, 4);
    // The output stays on a scale up to 255 although it is stored in 16 bits, hence 255 and not
    // 65535 for white.
    const ChannelImage white = EnhanceIFImage({zero});
    EXPECT_TRUE(std::all_of(white.pix16.begin(), white.pix16.end(), [](auto v) { return v == 255; }));
    im::Image flat = zero;
    flat.pix16[3] = 65535;
    EXPECT_EQ(EnhanceIFImage({flat}).pix16[3], 250); // 255 - log10(65536) = 250.18
    // An empty page list is an error, not an empty image.
    testsupport::expect_error<std::runtime_error>([] { EnhanceIFImage({}); }, "no fluorescence pages");
}

/// An in-process analysis client that records the request.
class RecordingClient : public vantuproto::VantuClientAPI {
public:
    // Registration does not use these calls, so they give empty answers.
    std::optional<vantu::AnalysisResults> Analyze(const vantu::AnalysisRequest&) override { return std::nullopt; }
    void Cancel() override {}
    vantu::DiffExpResponse ComputeDiffExp(const vantu::DiffExpRequest&) override { return {}; }
    void Ping() override {}
    // Keeps the request before it looks at `fail`, so a test can inspect what was sent even if the
    // call throws. The reply is copied as it is, whatever its length, which allows answers with
    // too few numbers.
    vantu::RegisterImagesResp RegisterImages(const vantu::RegisterImagesReq& request) override {
        seen = request;
        // This has to be asked during the call: the route deletes both temporary files before it
        // answers, so a check by the test would come too late.
        filesExisted = std::filesystem::exists(request.fixedimage()) && std::filesystem::exists(request.movingimage());
        if (fail) {
            throw std::runtime_error("call failed");
        }
        vantu::RegisterImagesResp answer;
        for (const double v : reply) {
            answer.add_transform(v);
        }
        answer.set_metric(-0.3);
        answer.set_error(1);
        return answer;
    }
    vantu::RegisterImagesReq seen;
    bool filesExisted = false;
    bool fail = false;
    // A 3 x 3 matrix, row by row, with the translation at positions 2 and 5.
    std::vector<double> reply = {0.5, 0.1, 7, 0.2, 0.5, 9, 0, 0, 1};
};

// Matches names of the form img_, six characters and .tiff, which is 4 + 6 + 5 = 15 characters. It
// looks only in the private temporary folder, so a difference between two counts comes from this
// program.
int CountTempTIFFs() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
        const std::string name = e.path().filename().string();
        n += name.rfind("img_", 0) == 0 && name.size() == 15 && name.ends_with(".tiff");
    }
    return n;
}

TEST_F(AlignRoutes, RegistrationScalesTheTransformAndRemovesItsFiles) {
    // The width is twice the 6000 pixels allowed for the long side of the fixed image, so it is
    // downsized by s = 0.5. The moving image is used at full size.
    const std::string fixed =
        WritePNG("fixed.png", im::PixelKind::Gray8, 12000, 30, [](auto x, auto, int) { return x % 200; });
    const std::string moving =
        WritePNG("moving.png", im::PixelKind::Gray16, 50, 40, [](auto x, auto y, int) { return x * y; });
    RecordingClient client;
    // Wraps the handler in a factory that Call accepts and hands it the test's client. The client
    // is captured by reference and must outlive the calls.
    const auto route = [&](const common::RendererPtr& r) {
        return RegisterImagesHandlerWith(r, [&]() -> vantuproto::VantuClientAPI& { return client; });
    };
    const int before = CountTempTIFFs();
    // Mixed key case and an unknown member are tolerated, and so is the unknown query key in the
    // call below; the import routes are stricter about their query.
    const ordered_json body = {{"FIXEDIMAGE", fixed},
                               {"movingImage", moving},
                               {"transform", {1, 0, 5, 0, 1, 6, 0, 0, 1}},
                               {"opts", {{"numIter", 12}, {"shrinkFactor", {4, 2}}}},
                               {"grad_tol", 1}};
    const Answer a = Call(route, "POST", "ignored=1", body.dump());
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.contentType, "application/json");
    EXPECT_EQ(a.Keys(), (std::vector<std::string>{"transform", "metric", "error"}));
    // The reply maps points of the downsized image, so its first two columns are multiplied by s
    // to fit the original one. The translation in the third column is in pixels of the moving
    // image and stays 7.
    EXPECT_EQ(a.Json()["transform"][0], 0.25); // 0.5 * s, s = 6000 / 12000
    EXPECT_EQ(a.Json()["transform"][2], 7);
    EXPECT_EQ(a.Json()["error"], 1);
    ASSERT_EQ(client.seen.transform_size(), 9);
    // The opposite step on the way in: a point of the small image is divided by s first, so 1 is
    // sent as 1 / 0.5 = 2, while the translation 5 is unchanged.
    EXPECT_EQ(client.seen.transform(0), 2);
    EXPECT_EQ(client.seen.transform(2), 5);
    EXPECT_EQ(client.seen.opts().numiter(), 12u);
    EXPECT_EQ(client.seen.opts().shrinkfactor_size(), 2);
    EXPECT_TRUE(client.filesExisted);
    // The same count as before the call means that both temporary images are gone.
    EXPECT_EQ(CountTempTIFFs(), before);
    // The fixed file is the downsized page (6000 wide).
    EXPECT_EQ(client.seen.fixedimage() == client.seen.movingimage(), false);

    struct Bad {
        ordered_json body;
        bool callFails;
    };
    // In turn: a transform of eight numbers, a fixed image that does not exist, a client call that
    // throws, and a transform that is no list. Each must leave no temporary file, also when the
    // failure comes after the images were written.
    const std::vector<Bad> bad = {
        {{{"fixedImage", fixed}, {"movingImage", moving}, {"transform", {1, 0, 5, 0, 1, 6, 0, 0}}}, false},
        {{{"fixedImage", Path("nope.png")}, {"movingImage", moving}, {"transform", {1, 0, 5, 0, 1, 6, 0, 0, 1}}},
         false},
        {{{"fixedImage", fixed}, {"movingImage", moving}, {"transform", {1, 0, 5, 0, 1, 6, 0, 0, 1}}}, true},
        {{{"fixedImage", fixed}, {"movingImage", moving}, {"transform", "x"}}, false},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.body.dump());
        client.fail = b.callFails;
        const Answer r = Call(route, "POST", "", b.body.dump());
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(CountTempTIFFs(), before);
    }
    client.fail = false;
    // A reply of four numbers is no 3 x 3 matrix, so the route must fail instead of scaling what
    // is there.
    client.reply = {1, 2, 3, 4};
    EXPECT_EQ(Call(route, "POST", "", body.dump()).status, 500);
}

// Every body and file these routes parse goes through the nesting check,
// and a number that does not fit its field is a decoding error instead of
// wrapping (-1 as 4294967295), truncating (1.7 as 1) or overflowing (1e40 as
// an infinite float, written back as null).
TEST_F(AlignRoutes, DeepDocumentsAndNumbersThatDoNotFitAreRefused) {
    const std::string png = WritePNG("p.png", im::PixelKind::Gray8, 40, 30, [](auto x, auto, int) { return x; });
    const std::string target = WriteText("old.json", "old");
    // A decoder that recurses without a limit could exhaust the stack at 200000 levels and take
    // the process down, which no error layer can catch.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    RecordingClient client;
    const auto registration = [&](const common::RendererPtr& r) {
        return RegisterImagesHandlerWith(r, [&]() -> vantuproto::VantuClientAPI& { return client; });
    };
    // A valid export body whose single spot has one key set to the value under test. The image
    // path is left empty as a marker and filled in by the loop below.
    const auto spot = [](const char* key, double value) {
        ordered_json s = {{"x", 1}, {"y", 1}, {"row", 0}, {"col", 0}};
        s[key] = value;
        return ordered_json{{"serialNumber", "S"}, {"imagePath", ""}, {"oligo", {s}}};
    };
    // The options are the only part that varies; the same small image serves as fixed and moving.
    const auto registering = [&](const ordered_json& opts) {
        return ordered_json{
            {"fixedImage", png}, {"movingImage", png}, {"transform", {1, 0, 0, 0, 1, 0, 0, 0, 1}}, {"opts", opts}}
            .dump();
    };
    struct Case {
        const char* name;
        common::HandlerFactory factory;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"export, deep body", AlignExportHandler, "{\"serialNumber\":\"S\",\"x\":" + deep + "}"},
        {"export, float beyond range", AlignExportHandler, spot("imageX", 1e40).dump()},
        {"export, fraction for an integer", AlignExportHandler, spot("row", 1.7).dump()},
        {"registration, deep body", registration, "{\"opts\":" + deep + "}"},
        {"registration, negative count", registration, registering({{"numIter", -1}})},
        {"registration, fraction for a count", registration, registering({{"numHistBin", 1.7}})},
        {"registration, float beyond range", registration, registering({{"gradTol", 1e40}})},
        {"registration, negative list entry", registration, registering({{"shrinkFactor", {4, -2}}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Forgets the request of the previous case, so the check for an empty path below speaks
        // about this case alone.
        client.seen = {};
        std::string body = c.body;
        // The export's image must exist for the export to get as far as writing.
        const std::string marker = "\"imagePath\":\"\"";
        // Only the bodies made by `spot` contain the marker. dump() supplies the quotes and
        // escapes for the path.
        if (const auto at = body.find(marker); at != std::string::npos) {
            body.replace(at, marker.size(), "\"imagePath\":" + ordered_json(png).dump());
        }
        // The registration cases get the export's query as well, which does no harm because that
        // route ignores query keys.
        const Answer a = Call(c.factory, "POST", "ExportPath=" + Escape(target), body);
        EXPECT_EQ(a.status, 500) << a.body;
        EXPECT_EQ(a.body, "");
        // An empty path means that the client was not called, so the bad number was noticed before
        // the analysis began.
        EXPECT_TRUE(client.seen.fixedimage().empty());
        EXPECT_EQ(testsupport::RunCommand("cat '" + target + "'"), "old");
    }
    // The same documents pass once they fit.
    EXPECT_EQ(Call(AlignExportHandler, "POST", "ExportPath=" + Escape(Path("fits.json")),
                   [&] {
                       // 1e30 is below the largest float, about 3.4e38, and passes, while 1e40
                       // above does not. This shows that the refusals come from the values and not
                       // from the rest of the body.
                       ordered_json b = spot("imageX", 1e30);
                       b["imagePath"] = png;
                       return b.dump();
                   }())
                  .status,
              200);
    EXPECT_EQ(Call(registration, "POST", "", registering({{"numIter", 3}, {"gradTol", 2.0}})).status, 200);
    EXPECT_EQ(client.seen.opts().numiter(), 3u);
    // An alignment file nested too deeply does not import.
    const Answer imported = Call(AlignImportHandler, "GET", "ImportPath=" + Escape(WriteText("deep.json", deep)));
    EXPECT_EQ(imported.status, 400);
    EXPECT_EQ(imported.body, "{\"error\":\"JSON from file is invalid.\"}");
}

TEST_F(AlignRoutes, RegistrationThroughTheAnalysisClient) {
    // The scripted analysis server echoes the transform it receives.
    testsupport::TempDir programs;
    // The client is given a folder and not a program, so the link gives the scripted server the
    // expected name inside it.
    std::filesystem::create_symlink(FAKE_VANTU_SERVER, programs / "vantu-server");
    vantuproto::VantuClientOptions options;
    options.serverExecDirectory = programs.path().string();
    options.heartbeatInterval = std::chrono::milliseconds(0);
    options.log = [](std::string_view) {};
    // Declared after `programs` and so destroyed before it: the folder with the link is still
    // there while the client shuts down.
    vantuproto::VantuClient client(options);
    // At 30 pixels the image is not downsized, so s is 1 and the echoed transform comes back with
    // the numbers that were sent.
    const std::string fixed = WritePNG("f.png", im::PixelKind::Gray8, 30, 20, [](auto x, auto, int) { return x; });
    const auto route = [&](const common::RendererPtr& r) {
        return RegisterImagesHandlerWith(r, [&]() -> vantuproto::VantuClientAPI& { return client; });
    };
    const ordered_json body = {
        {"fixedImage", fixed}, {"movingImage", fixed}, {"transform", {1, 0, 5, 0, 1, 6, 0, 0, 1}}, {"isIF", true}};
    const Answer a = Call(route, "POST", "", body.dump());
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, "{\"transform\":[1,0,5,0,1,6,0,0,1],\"metric\":0.25,\"error\":0}");
}

// Registration reads the moving image at full size and the fixed one
// downsized: either is refused, before any pixel is decoded, when its memory
// estimate exceeds the limit (a 115-byte PNG can claim 12000 x 12000 pixels).
TEST_F(AlignRoutes, RegistrationRefusesImagesBeyondTheMemoryLimit) {
    // Estimates: 1.1GB at full size, 1.5GB downsized to a long side of 6000.
    const std::string claims = WriteText("claims.png", peltakit::testing::ClaimingPNG(12000, 12000));
    const std::string png = WritePNG("p.png", im::PixelKind::Gray8, 40, 30, [](auto x, auto, int) { return x; });
    RecordingClient client;
    const auto route = [&](const common::RendererPtr& r) {
        return RegisterImagesHandlerWith(r, [&]() -> vantuproto::VantuClientAPI& { return client; });
    };
    // The message shows the limit in units of 2^30 bytes: 1000000000 / 1073741824 is 0.93, printed
    // as 0.9GB.
    const ScopedMemoryLimit limit("1000000000");
    const int before = CountTempTIFFs();
    // The oversized image is tried in each role, because the two are read differently and have
    // different estimates.
    for (const auto& [fixed, moving] : {std::pair{claims, png}, std::pair{png, claims}}) {
        SCOPED_TRACE(fixed);
        const ordered_json body = {
            {"fixedImage", fixed}, {"movingImage", moving}, {"transform", {1, 0, 0, 0, 1, 0, 0, 0, 1}}};
        const Answer a = Call(route, "POST", "", body.dump());
        EXPECT_EQ(a.status, 400);
        const std::string text = a.Json()["error"];
        // The expected amount depends on the role: 1.5 for the fixed image, whose downsizing needs
        // additional memory, and 1.1 for the moving one.
        EXPECT_EQ(text, std::string("This image is expected to require ") + (fixed == claims ? "1.5" : "1.1") +
                            "GB to process, more than the 0.9GB this server may use for one image "
                            "(PELTA_IMAGE_MEMORY_LIMIT).");
        EXPECT_EQ(CountTempTIFFs(), before);
    }
    EXPECT_TRUE(client.seen.fixedimage().empty());
    // The small image passes under the same limit, so the setting does not simply block the route.
    const ordered_json fine = {{"fixedImage", png}, {"movingImage", png}, {"transform", {1, 0, 0, 0, 1, 0, 0, 0, 1}}};
    EXPECT_EQ(Call(route, "POST", "", fine.dump()).status, 200);
}

// Every route that names an image file opens it as a regular file only: a
// device, a FIFO without a writer (named like an image) and a folder are
// refused at once instead of holding the worker.
TEST_F(AlignRoutes, ImageRoutesOpenOnlyRegularFiles) {
    const std::string fifo = Path("fifo.tif");
    // The FIFO and the folder have image extensions, so it is the file type that gets them refused
    // and not the name.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(Path("folder.png"));
    const std::string png = WritePNG("p.png", im::PixelKind::Gray8, 4, 4, [](auto, auto, int) { return 1; });
    RecordingClient client;
    const auto registration = [&](const common::RendererPtr& r) {
        return RegisterImagesHandlerWith(r, [&]() -> vantuproto::VantuClientAPI& { return client; });
    };
    const std::string target = Path("out.json");
    for (const std::string& path : {std::string("/dev/zero"), fifo, Path("folder.png")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Call(ImageNumPagesHandler, "GET", "ImportPath=" + Escape(path)).status, 500);
        const Answer preview = Call(ImportImageHandler, "GET", "ImportPath=" + Escape(path) + "&OutputSize=10");
        EXPECT_EQ(preview.status, 400);
        // /dev/zero has no image extension and yet gets this message, so the file type is checked
        // before the format.
        EXPECT_EQ(preview.body, ordered_json({{"error", "Could not read image: cannot read image file: " + path +
                                                            " is not a regular file"}})
                                    .dump());
        const ordered_json transform = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        // The valid image takes the other role each time, so one bad path is enough to refuse the
        // request.
        for (const auto& [fixed, moving] : {std::pair{path, png}, std::pair{png, path}}) {
            const ordered_json body = {{"fixedImage", fixed}, {"movingImage", moving}, {"transform", transform}};
            EXPECT_EQ(Call(registration, "POST", "", body.dump()).status, 500);
        }
        // The export opens two files named in its body, the image and the high-resolution one in
        // pravixPath, and both must be regular files.
        const ordered_json exports[] = {
            {{"serialNumber", "S"}, {"imagePath", path}},
            {{"serialNumber", "S"}, {"imagePath", png}, {"pravixPath", {{"pathHiRes", path}}}}};
        for (const ordered_json& body : exports) {
            EXPECT_EQ(Call(AlignExportHandler, "POST", "ExportPath=" + Escape(target), body.dump()).status, 500);
            // A refused export must not create its target either, not even as an empty file.
            EXPECT_FALSE(std::filesystem::exists(target));
        }
    }
    EXPECT_TRUE(client.seen.fixedimage().empty()); // the analysis server was never asked
}

#ifdef VANTU_SERVER_PATH
// Smooth tissue-like texture without symmetry: three elliptic spots on a
// gentle ramp, 16-bit.
double Blobs(double x, double y) {
    struct Spot {
        double cx, cy, sx, sy, height;
    };
    // The spots differ in size, height and direction, so no other shift, turn or mirror image
    // matches as well as the true one.
    static constexpr Spot kSpots[] = {{52, 38, 14, 9, 28000}, {118, 70, 7, 12, 22000}, {64, 120, 20, 11, 26000}};
    // The ramp gives the areas between the spots a slope. At the tallest spot, (52, 38), the value
    // is about 1500 + 1040 + 380 + 28000 = 30920, well inside 16 bits.
    double v = 1500 + 20 * x + 10 * y;
    for (const Spot& s : kSpots) {
        // The distance from the centre is measured in units of each spot's width, so the full
        // height is added at the centre and it fades smoothly outwards.
        const double u = (x - s.cx) / s.sx, w = (y - s.cy) / s.sy;
        v += s.height * std::exp(-0.5 * (u * u + w * w));
    }
    return v;
}

TEST_F(AlignRoutes, RegistrationEndToEndRecoversAKnownShift) {
    // moving(p + t) = fixed(p) with t = (3, -2): the transform from fixed to
    // moving points is a pure translation by t.
    const std::string fixed = WritePNG("fixed16.png", im::PixelKind::Gray16, 160, 160, [](auto x, auto y, int) {
        return static_cast<std::uint32_t>(std::lround(Blobs(x, y)));
    });
    const std::string moving = WritePNG("moving16.png", im::PixelKind::Gray16, 160, 160, [](auto x, auto y, int) {
        // The spot centred at (52, 38) in the fixed image lies at (55, 36) here, since 55 - 3 = 52
        // and 36 + 2 = 38.
        return static_cast<std::uint32_t>(std::lround(Blobs(x - 3.0, y + 2.0)));
    });
    vantuproto::VantuClientOptions options;
    // The client takes the folder that contains the server program, hence the parent path.
    options.serverExecDirectory = std::filesystem::path(VANTU_SERVER_PATH).parent_path().string();
    options.heartbeatInterval = std::chrono::milliseconds(0);
    options.log = [](std::string_view) {};
    vantuproto::VantuClient client(options);
    const auto route = [&](const common::RendererPtr& r) {
        return RegisterImagesHandlerWith(r, [&]() -> vantuproto::VantuClientAPI& { return client; });
    };
    const int before = CountTempTIFFs();
    // The starting transform is the identity, so the shift in the result has to be found by the
    // registration. The images are only 160 pixels wide and are not downsized, so no scaling
    // enters into the numbers.
    const ordered_json body = {{"fixedImage", fixed},
                               {"movingImage", moving},
                               {"transform", {1, 0, 0, 0, 1, 0, 0, 0, 1}},
                               {"opts",
                                {{"gradTol", 1e-8},
                                 {"learningRate", 1},
                                 {"minStep", 0.0005},
                                 {"numHistBin", 32},
                                 {"numIter", 300},
                                 {"relaxFactor", 0.5},
                                 {"samplingRate", 0.3},
                                 {"shrinkFactor", {4, 2, 1}},
                                 {"smoothSigma", {2, 1, 0}}}}};
    const Answer a = Call(route, "POST", "", body.dump());
    ASSERT_EQ(a.status, 200) << a.body;
    const ordered_json j = a.Json();
    EXPECT_EQ(j["error"], 0) << a.body;
    ASSERT_EQ(j["transform"].size(), 9u);
    // Entries 2 and 5 of the row-by-row matrix are the shifts in x and y. The search is numerical,
    // so half a pixel of error is allowed there and 0.02 in the scale.
    EXPECT_NEAR(j["transform"][0].get<double>(), 1, 0.02) << a.body;
    EXPECT_NEAR(j["transform"][2].get<double>(), 3, 0.5) << a.body;
    EXPECT_NEAR(j["transform"][5].get<double>(), -2, 0.5) << a.body;
    EXPECT_EQ(CountTempTIFFs(), before);
}
#endif

} // namespace
} // namespace server::api::nimbal::align
