#pragma once

// Debug forms of the analysis records, as the log shows them: the record
// name, then every field in field-number order under its server field name.
// An absent nested record shows as None; an enumeration shows its variant
// name, or the number when it is outside the enumeration.

#include "proto/vantu.pb.h"

#include <string>

namespace vantu::workflow {

std::string debug_form(const ::vantu::MatrixPointer& m);
std::string debug_form(const ::vantu::PcaParameters& m);
std::string debug_form(const ::vantu::TsneParameters& m);
std::string debug_form(const ::vantu::UmapParameters& m);
std::string debug_form(const ::vantu::LouvainParameters& m);
std::string debug_form(const ::vantu::KCLusteringParameters& m);
std::string debug_form(const ::vantu::ClusteringParameters& m);
std::string debug_form(const ::vantu::AnalysisPlots& m);

/// Shortest decimal form that reads back to the same double ("30", "0.5").
std::string number_form(double v);

} // namespace vantu::workflow
