// contracts: the request and the reply of ai_result_prepare, the first step
// of saving an AI result file. The decoder checks structure and JSON types
// only (destinations, names, sizes belong to the result-file service) and
// ignores keys it does not know; its reasons never hold a string value.
// Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "json/value.h"

namespace corvane_zozi_lib::contracts {

// Argument `input` of ai_result_prepare (input only).
struct ResultFileInput {
  std::string destination;  // any string here; the service accepts "desktop", "documents", "downloads"
  std::optional<std::string> folder;
  std::string filename;
  std::string content;

  bool operator==(const ResultFileInput&) const = default;
};

// Reply of ai_result_prepare (output only).
struct PreparedResultFile {
  std::string ticket;  // 48 lower-case hex digits
  std::string destination;
  std::string display_path;
  std::string filename;
  std::uint64_t bytes = 0;
};

Result<ResultFileInput, std::string> decode_result_file_input(const json::Value& value);
std::string encode_prepared_result_file(const PreparedResultFile& reply);

}  // namespace corvane_zozi_lib::contracts
