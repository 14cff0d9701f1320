// The DuckDB C functions the DuckDB engine calls, as a table of pointers
// filled by the engine loader; signatures come from DuckDB's stable C header.
#pragma once
#include "duckdb.h"
#include "storage/engine_loader.h"

namespace qv::storage {

// In resolution order: the first 64 by name, the version probe last.
// clang-format off
#define QV_DUCKDB_FUNCTIONS(X) \
  X(duckdb_append_blob) \
  X(duckdb_append_bool) \
  X(duckdb_append_double) \
  X(duckdb_append_int64) \
  X(duckdb_append_null) \
  X(duckdb_append_varchar_length) \
  X(duckdb_appender_close) \
  X(duckdb_appender_create) \
  X(duckdb_appender_destroy) \
  X(duckdb_appender_end_row) \
  X(duckdb_appender_error) \
  X(duckdb_array_type_array_size) \
  X(duckdb_array_vector_get_child) \
  X(duckdb_bind_blob) \
  X(duckdb_bind_boolean) \
  X(duckdb_bind_double) \
  X(duckdb_bind_float) \
  X(duckdb_bind_int16) \
  X(duckdb_bind_int32) \
  X(duckdb_bind_int64) \
  X(duckdb_bind_int8) \
  X(duckdb_bind_null) \
  X(duckdb_bind_uint16) \
  X(duckdb_bind_uint32) \
  X(duckdb_bind_uint64) \
  X(duckdb_bind_uint8) \
  X(duckdb_bind_varchar_length) \
  X(duckdb_close) \
  X(duckdb_column_count) \
  X(duckdb_column_name) \
  X(duckdb_connect) \
  X(duckdb_create_config) \
  X(duckdb_data_chunk_get_size) \
  X(duckdb_data_chunk_get_vector) \
  X(duckdb_decimal_internal_type) \
  X(duckdb_decimal_scale) \
  X(duckdb_destroy_config) \
  X(duckdb_destroy_data_chunk) \
  X(duckdb_destroy_logical_type) \
  X(duckdb_destroy_prepare) \
  X(duckdb_destroy_result) \
  X(duckdb_disconnect) \
  X(duckdb_enum_dictionary_value) \
  X(duckdb_enum_internal_type) \
  X(duckdb_execute_prepared) \
  X(duckdb_execute_prepared_streaming) \
  X(duckdb_fetch_chunk) \
  X(duckdb_free) \
  X(duckdb_from_date) \
  X(duckdb_from_timestamp) \
  X(duckdb_get_type_id) \
  X(duckdb_list_vector_get_child) \
  X(duckdb_open) \
  X(duckdb_open_ext) \
  X(duckdb_param_type) \
  X(duckdb_prepare) \
  X(duckdb_prepare_error) \
  X(duckdb_prepared_statement_type) \
  X(duckdb_query) \
  X(duckdb_result_chunk_count) \
  X(duckdb_result_error) \
  X(duckdb_result_error_type) \
  X(duckdb_result_get_chunk) \
  X(duckdb_set_config) \
  X(duckdb_string_t_data) \
  X(duckdb_string_t_length) \
  X(duckdb_struct_type_child_count) \
  X(duckdb_struct_type_child_name) \
  X(duckdb_struct_vector_get_child) \
  X(duckdb_validity_row_is_valid) \
  X(duckdb_vector_get_column_type) \
  X(duckdb_vector_get_data) \
  X(duckdb_vector_get_validity) \
  X(duckdb_library_version)
// clang-format on

struct DkApi {
#define QV_DUCKDB_FIELD(name) decltype(&::name) name = nullptr;
  QV_DUCKDB_FUNCTIONS(QV_DUCKDB_FIELD)
#undef QV_DUCKDB_FIELD
};

// Filled once duckdbLibrary() has loaded; read only after loaded() is true.
const DkApi& dk();
EngineLibrary& duckdbLibrary();

}  // namespace qv::storage
