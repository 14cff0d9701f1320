// Step objects: one MessagePack map (optionally inside one zstd frame) with
// "columns" (before "rows"), "rows", each once, and optionally
// "version_column"; other keys are read and ignored. maybeZstd inflates a buffer that holds a zstd
// frame; readStepObject reads a whole object's map and indexes its rows.
//
// Pure apart from the warning a missing column writes; one thread at a time.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/error.h"
#include "client/seeding/mp_cursor.h"
#include "client/seeding/row_index.h"
#include "client/seeding/seed_input.h"

namespace qv::client::seeding {

// `bytes` unchanged (not copied) unless they begin with the zstd frame magic
// 28 B5 2F FD; then the frame's content: in one call into exactly the declared
// size when the header gives one, else through a growing buffer.
// Content beyond `max_size` bytes is refused with AnswerTooLarge: a declared
// size before anything is allocated, an undeclared one as soon as the output
// passes it. Errors: ZstdDecompressFailed (no context, a frame that does not
// decode or is cut short), AnswerTooLarge, OutOfMemory.
Res<std::string> maybeZstd(std::string bytes, uint64_t max_size = UINT64_MAX);

// The "columns" value as names; none unless it is an array of texts.
std::optional<std::vector<std::string>> columnNames(const msgpack::Value& columns);

// The first of `cols` that the replica lacks, if any.
std::optional<std::string_view> missingColumn(const std::vector<std::string>& cols, const SeedTable& table);
// The warning for such a column (the chain waits for the producer's full).
void warnMissingColumn(std::string_view table, std::string_view object, std::string_view column);

// The object's version column when it is a string (`own`), else the
// manifest's; kept only when it is one of the object's columns.
std::optional<std::string> stepVersionColumn(const std::optional<std::string>& own,
                                             std::optional<std::string_view> manifest,
                                             const std::vector<std::string>& cols);

struct StepObject {
  std::vector<std::string> cols;
  uint64_t nrows = 0;
  RowIndex index;
  std::optional<std::string> version_col;  // the object's own, when a string
  // Set when a column is not in the replica (the warning is written): the
  // chain waits and nothing of this object is read further.
  std::optional<std::string> missing_column;
};

// Reads a whole (inflated) step object. The index slices `bytes`, which must
// outlive the result. Errors: ChainObjectMalformed (no map, a non-string key,
// a value that does not decode, "columns" not an array of texts, "rows"
// before non-empty "columns" or not an array, "columns" or "rows" twice, no
// "rows"), the row index's errors, OutOfMemory.
Res<StepObject> readStepObject(std::string_view bytes, const SeedTable& table, std::string_view object_name);

}  // namespace qv::client::seeding
