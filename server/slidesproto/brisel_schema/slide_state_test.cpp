/*
 * Checks the path from encoded bytes through ParseBriselSlide to NewSlideStateFromProto. Most
 * inputs are written as protobuf text and encoded by running protoc, so the expected bytes don't
 * come from the parser's own library calls. Two inputs are raw bytes instead: one pins field
 * numbers on the wire, the other can't be decoded at all. Failures from either step must surface
 * as SlideDesignError.
 */
#include "server/slidesproto/brisel_schema/slide_state.h"

#include "testsupport/expect_error.h"
#include "testsupport/run_command.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace server::slidesproto::brisel_schema {
namespace {

/// The binary encoding of a slide design given in protobuf text format,
/// made by protoc from the schema (an independent encoder).
std::string Encode(const std::string& text) {
    testsupport::TempDir dir;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before protoc reads it.
    std::ofstream(dir / "in.txt") << text;
    return testsupport::RunCommand(std::string(PELTA_PROTOC) + " --proto_path=" + PELTA_PROTO_DIR +
                                   " --encode=brisel_schema.BriselSlide brisel_schema.proto < " +
                                   (dir / "in.txt").string());
}

// The second spot, fiducial and landmark omit optional parts, so empty lists are covered too.
// Values such as pitch, code and bc_idx have no counterpart in the slide state and must not
// disturb the conversion.
const char* kDesign = R"(
version: "1" name: "n"
oligo_design { bc1_oligos: "ACGT" }
spot_design {
  diameter: 0.1 pitch: 2
  spots { center { x: 1.5 y: 2.5 } grid_idx { row: 3 col: 4 } bc_idx { bc1: 9 } }
  spots { center { x: 7 y: 8 } grid_idx { row: 0 col: 1 } }
}
fiducial_design {
  circular {
    radius: 5
    fiducials { center { x: 10 y: 20 } rings { inner_radius: 1 outer_radius: 2 } rings { inner_radius: 3 outer_radius: 4 } code: 7 }
    fiducials { center { x: 30 y: 40 } }
  }
  landmarks { id: "L1" landmark_point { x: 1 y: 2 } exterior { vertices { x: 0 y: 0 } vertices { x: 1 y: 0 } } }
  landmarks { id: "L2" landmark_point { x: 3 y: 4 } }
}
)";

TEST(SlideState, ConvertsFiducialsLandmarksAndSpots) {
    const NimbalBriselSlideState s = NewSlideStateFromProto(ParseBriselSlide(Encode(kDesign)));
    ASSERT_EQ(s.fiducialDesign.fiducials.size(), 2u);
    EXPECT_EQ(s.fiducialDesign.fiducials[0].x, 10);
    ASSERT_EQ(s.fiducialDesign.fiducials[0].rings.size(), 2u);
    EXPECT_EQ(s.fiducialDesign.fiducials[0].rings[1].outerRadius, 4);
    EXPECT_TRUE(s.fiducialDesign.fiducials[1].rings.empty());
    ASSERT_EQ(s.fiducialDesign.landmarks.size(), 2u);
    EXPECT_EQ(s.fiducialDesign.landmarks[0].id, "L1");
    EXPECT_EQ(s.fiducialDesign.landmarks[0].exteriorPolygonVertices.size(), 2u);
    EXPECT_TRUE(s.fiducialDesign.landmarks[0].interiorPolygonVertices.empty());
    EXPECT_TRUE(s.fiducialDesign.landmarks[1].exteriorPolygonVertices.empty());
    // 0.1 has no exact binary form, so the f suffix matters: a float compared with the double 0.1
    // would be unequal.
    EXPECT_EQ(s.spotDesign.diameter, 0.1f);
    ASSERT_EQ(s.spotDesign.spots.size(), 2u);
    EXPECT_EQ(s.spotDesign.spots[0].row, 3u);
    EXPECT_EQ(s.spotDesign.spots[0].col, 4u);
    EXPECT_EQ(s.spotDesign.spots[0].x, 1.5f);
}

TEST(SlideState, LandmarksAreFieldSevenAndFieldTwoIsSkipped) {
    // FiducialDesign = field 6 of the slide: {1: circular {}, 2: junk, 7: landmark}.
    // circular (field 1, empty) = 0a 00; field 2 bytes "x" = 12 01 78;
    // landmark {3: point {1: 1.0f}} = 3a 07 1a 05 0d 00 00 80 3f.
    const std::string fid("\x0a\x00\x12\x01\x78\x3a\x07\x1a\x05\x0d\x00\x00\x80\x3f", 14);
    // A tag byte is field number * 8 + wire type, so field 6, length-delimited, gives 6 * 8 + 2 =
    // 50 = 0x32. The size, 14, fits a one-byte length only because it is below 128.
    std::string bytes = std::string("\x32", 1) + static_cast<char>(fid.size()) + fid;
    bytes += std::string("\x2a\x00", 2); // empty spot_design
    const NimbalBriselSlideState s = NewSlideStateFromProto(ParseBriselSlide(bytes));
    ASSERT_EQ(s.fiducialDesign.landmarks.size(), 1u);
    EXPECT_EQ(s.fiducialDesign.landmarks[0].x, 1.0f);
    EXPECT_TRUE(s.spotDesign.spots.empty());
}

TEST(SlideState, MissingRequiredPartsFail) {
    struct Case {
        const char* text;
        const char* message;
    };
    // An empty submessage such as "circular {}" still counts as present, so each row lacks just
    // the part its message names.
    const Case cases[] = {
        {"spot_design {}", "fiducial_design"},
        {"spot_design {} fiducial_design {}", "fiducial_design.circular"},
        {"fiducial_design { circular {} }", "spot_design"},
        {"spot_design {} fiducial_design { circular { fiducials {} } }", "center of a circular fiducial"},
        {"spot_design {} fiducial_design { circular {} landmarks { id: \"x\" } }", "landmark_point"},
        {"spot_design { spots { center {} } } fiducial_design { circular {} }", "grid_idx of a spot"},
        {"spot_design { spots { grid_idx {} } } fiducial_design { circular {} }", "center of a spot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Parsed outside the lambda, so only the conversion can satisfy the expected error.
        const auto slide = ParseBriselSlide(Encode(c.text));
        testsupport::expect_error<SlideDesignError>([&] { NewSlideStateFromProto(slide); }, c.message);
    }
    // Every byte has its continuation bit set, so the first tag never ends.
    testsupport::expect_error<SlideDesignError>([] { ParseBriselSlide("\xff\xff\xff"); }, "not a valid");
}

} // namespace
} // namespace server::slidesproto::brisel_schema
