#pragma once

/// Every record-field reader and writer of the dataset model. Readers take
/// the open dataset reader and the record and return the field's value;
/// writers take the container writer whose current section is the new
/// section, the record and the value, store the new descriptor in the
/// record and return it (a failure throws BlockWriteError naming the record
/// and the block, and leaves the fields written before as set).

#include "peltakit/nimbal/formats/analysis_codec.h"
#include "peltakit/nimbal/formats/block_reads.h"
#include "peltakit/nimbal/formats/content_codecs.h"
#include "peltakit/nimbal/formats/projection_codec.h"
#include "peltakit/nimbal/formats/submatrix_codec.h"
#include "peltakit/nimbal/formats/track_codecs.h"
