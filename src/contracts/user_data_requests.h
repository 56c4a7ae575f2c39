// contracts: the read request of a user-data source (`DataRequest` with its
// `FileOperation`), the argument `input` of user_data_begin. Input only.
//
// The decoder checks shape and types only; every limit on the values (paths,
// ranges, SQL text, columns) is the user-data subsystem's. Decoding is a pure
// function, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "json/value.h"

namespace corvane_zozi_lib::contracts {

// The variants of FileOperation (below), in declaration order.

// "list": names of a folder, after `after` in byte order.
struct FileOperationList {
  std::string path;
  std::optional<std::string> after;
  std::uint64_t limit = 0;
  bool operator==(const FileOperationList&) const = default;
};

// "read": a byte range of a file.
struct FileOperationRead {
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::optional<std::string> file_revision;
  bool operator==(const FileOperationRead&) const = default;
};

// "sqlite": a read-only SQL query with its parameters, each kept as given.
struct FileOperationSqlite {
  std::string path;
  std::string sql;
  std::vector<json::Value> parameters;
  std::uint64_t limit = 0;
  std::optional<std::string> file_revision;
  bool operator==(const FileOperationSqlite&) const = default;
};

// "parquet": a page of rows, optionally only some columns.
struct FileOperationParquet {
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  std::optional<std::vector<std::string>> columns;
  std::optional<std::string> file_revision;
  bool operator==(const FileOperationParquet&) const = default;
};

// One read inside a source. On the wire an object whose `operation` names
// the variant, with the variant's members beside it.
struct FileOperation {
  using List = FileOperationList;
  using Read = FileOperationRead;
  using Sqlite = FileOperationSqlite;
  using Parquet = FileOperationParquet;

  std::variant<List, Read, Sqlite, Parquet> operation;

  // Decodes the value of `request`. Positional arrays are not accepted.
  static Result<FileOperation, std::string> deserialize(const json::Value& value);

  bool operator==(const FileOperation&) const = default;
};

struct DataRequest {
  std::string source_id;
  std::string revision;
  FileOperation request;

  // Decodes the value stored under `input` of the user_data_begin arguments.
  // Members are taken in ascending byte order of their keys; the first fault
  // is the reason. Positional arrays are not accepted.
  static Result<DataRequest, std::string> from_command_arg(const json::Value& value);

  bool operator==(const DataRequest&) const = default;
};

}  // namespace corvane_zozi_lib::contracts
