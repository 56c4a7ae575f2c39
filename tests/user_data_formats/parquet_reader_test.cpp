#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "json/reader.h"
#include "json/writer.h"
#include "parquet_forge.h"
#include "test_sources.h"
#include "user_data/formats/frame/read_snapshot.h"
#include "user_data/formats/parquet/reader.h"

namespace corvane_zozi_lib::user_data::formats {
namespace {

using namespace forge;

Result<json::Value, Code> read_bytes(const std::string& bytes, std::uint64_t offset, std::uint64_t limit,
                                     std::optional<std::vector<std::string>> columns = std::nullopt) {
  auto reader = std::make_shared<BudgetedReader>(std::make_shared<testing::MemorySource>(bytes), LivenessCallback{});
  return parquet::read_file(*reader, offset, limit, columns);
}

std::string rows_of(const Result<json::Value, Code>& page) {
  if (!page) return "error:" + page.error();
  return json::write(*page->find("rows"));
}

std::string code_of(const Result<json::Value, Code>& page) { return page ? "ok" : page.error(); }

// ---- a small OHLC-like table written in every codec, page version and with
// and without dictionaries; expected cells come from the same source rows.

struct SourceRow {
  std::int64_t time;
  std::optional<double> close;
  std::optional<std::string> symbol;
  bool flag;
};

std::vector<SourceRow> source_rows(std::size_t n) {
  std::vector<SourceRow> rows;
  for (std::size_t i = 0; i < n; ++i) {
    rows.push_back({1700000000 + static_cast<std::int64_t>(i) * 60,
                    i % 7 == 3 ? std::nullopt : std::optional<double>(100.25 + static_cast<double>(i % 11) * 0.5),
                    i % 5 == 4 ? std::nullopt : std::optional<std::string>("S" + std::to_string(i % 3)), i % 2 == 0});
  }
  return rows;
}

std::string expected_rows(const std::vector<SourceRow>& rows, std::size_t from, std::size_t to) {
  json::Array out;
  for (std::size_t i = from; i < to; ++i) {
    const auto& r = rows[i];
    out.push_back(json::Array{json::Value(r.time), r.close ? json::Value(*r.close) : json::Value(nullptr),
                              r.symbol ? json::Value(*r.symbol) : json::Value(nullptr), json::Value(r.flag)});
  }
  return json::write(json::Value(std::move(out)));
}

struct Layout {
  int codec;
  int page_type;  // 0 (v1) or 3 (v2)
  bool dictionary;
};

// One data page of an optional column: levels and values for rows [from, to).
Page data_page(const Layout& layout, const std::vector<std::uint32_t>& defs, const std::string& values, int encoding,
               bool optional) {
  Page page;
  page.type = layout.page_type;
  page.num_values = static_cast<std::int64_t>(defs.size());
  page.encoding = encoding;
  std::int64_t nulls = 0;
  for (auto d : defs) nulls += d == 0 ? 1 : 0;
  page.num_nulls = nulls;
  const std::string levels = optional ? hybrid(defs, 1, false) : "";
  if (layout.page_type == 3) {
    page.levels = levels;
    page.body = values;
  } else {
    page.body = (optional ? length_prefixed(levels) : "") + values;
  }
  return page;
}

template <typename T, typename Encode>
Chunk chunk_of(const Layout& layout, const std::vector<std::optional<T>>& cells, bool optional, bool dictionary,
               Encode encode_plain) {
  Chunk chunk;
  chunk.codec = layout.codec;
  std::vector<T> dictionary_values;
  std::map<T, std::uint32_t> index;
  if (dictionary) {
    for (const auto& c : cells) {
      if (c && !index.count(*c)) {
        index[*c] = static_cast<std::uint32_t>(dictionary_values.size());
        dictionary_values.push_back(*c);
      }
    }
    Page dict;
    dict.type = 2;
    dict.num_values = static_cast<std::int64_t>(dictionary_values.size());
    dict.encoding = layout.page_type == 3 ? 0 : 2;
    dict.body = encode_plain(dictionary_values);
    chunk.pages.push_back(dict);
  }
  // Two data pages per chunk.
  const std::size_t half = cells.size() / 2;
  for (auto [from, to] : {std::pair<std::size_t, std::size_t>{0, half}, {half, cells.size()}}) {
    std::vector<std::uint32_t> defs;
    std::vector<T> present;
    for (std::size_t i = from; i < to; ++i) {
      defs.push_back(cells[i] ? 1 : 0);
      if (cells[i]) present.push_back(*cells[i]);
    }
    if (dictionary) {
      std::vector<std::uint32_t> indices;
      for (const auto& v : present) indices.push_back(index[v]);
      int width = 0;
      while ((std::size_t{1} << width) < dictionary_values.size()) ++width;
      std::string values(1, static_cast<char>(width));
      values += hybrid(indices, width, true);
      chunk.pages.push_back(data_page(layout, defs, values, layout.page_type == 3 ? 8 : 2, optional));
    } else {
      chunk.pages.push_back(data_page(layout, defs, encode_plain(present), 0, optional));
    }
  }
  return chunk;
}

std::string table_file(const std::vector<SourceRow>& rows, const Layout& layout,
                       const std::vector<std::size_t>& group_sizes) {
  std::vector<Column> columns = {
      {"time", 2, 0},
      {"close", 5, 1},
      {"symbol", 6, 1, 0, {}, {}, {}, {}, logical_member(1)},
      {"flag", 0, 0},
  };
  std::vector<RowGroup> groups;
  std::size_t at = 0;
  for (std::size_t size : group_sizes) {
    std::vector<std::optional<std::int64_t>> time;
    std::vector<std::optional<double>> close;
    std::vector<std::optional<std::string>> symbol;
    std::vector<bool> flags;
    for (std::size_t i = at; i < at + size; ++i) {
      time.emplace_back(rows[i].time);
      close.push_back(rows[i].close);
      symbol.push_back(rows[i].symbol);
      flags.push_back(rows[i].flag);
    }
    RowGroup group{static_cast<std::int64_t>(size), {}};
    group.chunks.push_back(chunk_of(layout, time, false, false, [](auto& v) { return plain(v); }));
    group.chunks.push_back(chunk_of(layout, close, true, layout.dictionary, [](auto& v) { return plain(v); }));
    group.chunks.push_back(chunk_of(layout, symbol, true, layout.dictionary, [](auto& v) { return plain_bytes(v); }));
    Chunk flag_chunk;
    flag_chunk.codec = layout.codec;
    std::vector<std::uint32_t> all_defined(size, 1);
    flag_chunk.pages.push_back(data_page(layout, all_defined, plain_bools(flags), 0, false));
    group.chunks.push_back(flag_chunk);
    groups.push_back(group);
    at += size;
  }
  return write_file(columns, groups);
}

TEST(ParquetReader, EveryCodecPageVersionAndDictionaryReadsTheSourceRows) {
  const auto rows = source_rows(25);
  for (int codec : {kUncompressed, kSnappy, kGzip, kBrotli, kZstd, kLz4Raw}) {
    for (int page_type : {0, 3}) {
      for (bool dictionary : {false, true}) {
        const Layout layout{codec, page_type, dictionary};
        SCOPED_TRACE(::testing::Message() << "codec " << codec << " page " << page_type << " dict " << dictionary);
        const std::string file = table_file(rows, layout, {10, 10, 5});
        auto first = read_bytes(file, 8, 5);
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(rows_of(first), expected_rows(rows, 8, 13));
        EXPECT_EQ(json::write(*first->find("truncated")), "true");
        EXPECT_EQ(json::write(*first->find("nextOffset")), "13");
        auto last = read_bytes(file, 20, 12000);
        ASSERT_TRUE(last) << last.error();
        EXPECT_EQ(rows_of(last), expected_rows(rows, 20, 25));
        EXPECT_EQ(json::write(*last->find("truncated")), "false");
        EXPECT_EQ(last->find("nextOffset"), nullptr);
        EXPECT_EQ(rows_of(read_bytes(file, 0, 100)), expected_rows(rows, 0, 25));
      }
    }
  }
}

TEST(ParquetReader, PageShapeSelectionAndOffsets) {
  const auto rows = source_rows(25);
  const std::string file = table_file(rows, {kZstd, 0, true}, {10, 10, 5});
  auto page = read_bytes(file, 3, 2, std::vector<std::string>{"flag", "time"});
  ASSERT_TRUE(page);
  EXPECT_EQ(json::write(page.value(), json::KeyOrder::sorted),
            R"({"columns":["flag","time"],"nextOffset":5,"offset":3,"revision":"rev-1","rows":[[false,1700000180],)"
            R"([true,1700000240]],"totalRows":25,"truncated":true,"types":["PrimitiveType { basic_info: )"
            R"(BasicTypeInfo { name: \"flag\", repetition: Some(REQUIRED), converted_type: NONE, logical_type: )"
            R"(None, id: None }, physical_type: BOOLEAN, type_length: -1, scale: -1, precision: -1 }",)"
            R"("PrimitiveType { basic_info: BasicTypeInfo { name: \"time\", repetition: Some(REQUIRED), )"
            R"(converted_type: NONE, logical_type: None, id: None }, physical_type: INT64, type_length: -1, )"
            R"(scale: -1, precision: -1 }"]})");
  auto at_end = read_bytes(file, 25, 10);
  ASSERT_TRUE(at_end);
  EXPECT_EQ(rows_of(at_end), "[]");
  EXPECT_EQ(json::write(*at_end->find("truncated")), "false");
  EXPECT_EQ(code_of(read_bytes(file, 26, 10)), "data_format_budget");
  EXPECT_EQ(code_of(read_bytes(file, 0, 1, std::vector<std::string>{"Time"})), "data_parquet_column_missing");
  auto described = read_bytes(file, 0, 0);
  ASSERT_TRUE(described);
  EXPECT_EQ(rows_of(described), "[]");
  EXPECT_EQ(json::write(*described->find("truncated")), "false");
}

TEST(ParquetReader, FooterClaimingMoreRowsThanThePagesHoldIsRefused) {
  const auto rows = source_rows(25);
  std::vector<Column> columns = {{"time", 2, 0}};
  std::vector<std::optional<std::int64_t>> time;
  for (int i = 0; i < 25; ++i) time.emplace_back(i);
  RowGroup group{25, {chunk_of({kUncompressed, 0, false}, time, false, false, [](auto& v) { return plain(v); })}};
  const std::string file = write_file(columns, {group}, 30);
  EXPECT_EQ(code_of(read_bytes(file, 20, 100)), "data_invalid_parquet");
  EXPECT_TRUE(read_bytes(file, 0, 10));
  // A group whose pages hold fewer rows than it declares.
  RowGroup short_group = group;
  short_group.rows = 30;
  EXPECT_EQ(code_of(read_bytes(write_file(columns, {short_group}), 20, 100)), "data_invalid_parquet");
}

TEST(ParquetReader, CancellationDuringAReadIsReportedAsCancelled) {
  const std::string file = table_file(source_rows(25), {kGzip, 3, true}, {10, 10, 5});
  for (int after : {1, 5, 20, 60}) {
    int calls = 0;
    auto reader =
        std::make_shared<BudgetedReader>(std::make_shared<testing::MemorySource>(file), [&]() -> Result<Unit, Code> {
          if (++calls > after) return make_err(Code("data_cancelled"));
          return Unit{};
        });
    auto page = parquet::read_file(*reader, 0, 100, std::nullopt);
    ASSERT_FALSE(page) << after;
    EXPECT_EQ(read_failure(*reader, page.error()), "data_cancelled") << after;
  }
}

// ---- encodings ---------------------------------------------------------------

Chunk single_page(int type, int encoding, std::string body, std::int64_t values, int codec = kUncompressed) {
  Page page;
  page.type = type;
  page.encoding = encoding;
  page.body = std::move(body);
  page.num_values = values;
  return Chunk{{page}, codec};
}

TEST(ParquetReader, DeltaAndSplitEncodings) {
  std::vector<std::int64_t> longs = {5, -3, 1LL << 40, -(1LL << 62), 0, 7};
  for (int i = 0; i < 300; ++i) longs.push_back(i * i - 1000);
  std::vector<std::int32_t> ints = {2147483647, -2147483647 - 1, 0, 12};
  std::vector<std::int64_t> ints_wide(ints.begin(), ints.end());
  std::vector<std::string> words = {"apple", "applesauce", "apply", "", "banana", "band"};
  std::vector<double> doubles = {1.5, -2.25, 1e-300, 3.0};
  std::vector<float> floats = {0.5f, -8.0f};

  std::vector<Column> columns = {{"longs", 2, 0}, {"ints", 1, 0},   {"dlba", 6, 0, 0}, {"dba", 6, 0, 0},
                                 {"split", 5, 0}, {"fsplit", 4, 0}, {"rle", 0, 0}};
  auto expect_column = [&](std::size_t column, Chunk chunk, std::size_t rows, const std::string& expected) {
    std::vector<Column> one = {columns[column]};
    const std::string file = write_file(one, {RowGroup{static_cast<std::int64_t>(rows), {std::move(chunk)}}});
    EXPECT_EQ(rows_of(read_bytes(file, 0, 12000)), expected) << columns[column].name;
  };
  std::string longs_expected = "[";
  for (std::size_t i = 0; i < longs.size(); ++i) {
    longs_expected += (i ? "," : "") + std::string("[") + json::write(json::Value(longs[i])) + "]";
  }
  longs_expected += "]";
  // -2^62 goes beyond the safe range.
  longs_expected = longs_expected.replace(longs_expected.find("-4611686018427387904"), 20,
                                          "{\"type\":\"integer\",\"value\":\"-4611686018427387904\"}");
  expect_column(0, single_page(0, 5, delta_binary_packed(longs), static_cast<std::int64_t>(longs.size())), longs.size(),
                longs_expected);
  expect_column(1, single_page(3, 5, delta_binary_packed(ints_wide), 4), 4, "[[2147483647],[-2147483648],[0],[12]]");
  const std::string words_expected = R"([["apple"],["applesauce"],["apply"],[""],["banana"],["band"]])";
  expect_column(2, single_page(0, 6, delta_length(words), 6, kSnappy), 6, words_expected);
  expect_column(3, single_page(3, 7, delta_byte_array(words), 6, kZstd), 6, words_expected);
  expect_column(4, single_page(0, 9, byte_stream_split(plain(doubles), 8), 4), 4, "[[1.5],[-2.25],[1e-300],[3.0]]");
  expect_column(5, single_page(3, 9, byte_stream_split(plain(floats), 4), 2), 2, "[[0.5],[-8.0]]");
  expect_column(6, single_page(0, 3, length_prefixed(hybrid({1, 0, 0, 1, 1}, 1, true)), 5), 5,
                "[[true],[false],[false],[true],[true]]");
}

// DELTA_BYTE_ARRAY may rebuild values of any length; in a FIXED_LEN_BYTE_ARRAY
// column each one must be exactly type_length bytes. A FLOAT16 column given
// values of 0 and 1 bytes used to read past them (ASan: heap-buffer-overflow).
TEST(ParquetReader, FixedLengthValuesFromDeltaByteArrayMustHaveTheColumnsLength) {
  const Column float16{"h", 7, 0, {}, {}, {}, 2, {}, logical_member(15)};
  const Column decimal{"d", 7, 0, 5, 2, 20, 9};
  const Column fixed{"f", 7, 0, {}, {}, {}, 4};
  struct Case {
    const char* what;
    Column column;
    std::vector<std::string> values;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"float16 of 2 bytes", float16, {std::string("\x00\x3c", 2), std::string("\x00\xc0", 2)}, "[[1.0],[-2.0]]"},
      {"float16 of 0 and 1 bytes", float16, {"", std::string("\x00", 1)}, "error:data_invalid_parquet"},
      {"float16 of 3 bytes", float16, {std::string("\x00\x3c\x00", 3), std::string("\x00\xc0", 2)},
       "error:data_invalid_parquet"},
      {"decimal of 9 bytes", decimal, {std::string("\xff\xff\xff\xff\xff\xff\xff\xcf\xc7", 9)},
       R"([[{"type":"decimal","value":"-123.45"}]])"},
      {"decimal of 8 bytes", decimal, {std::string("\xff\xff\xff\xff\xff\xff\xcf\xc7", 8)},
       "error:data_invalid_parquet"},
      {"binary of 4 bytes", fixed, {"abcd", "abce"}, R"([[{"type":"binary","value":"61626364"}],[{"type":"binary","value":"61626365"}]])"},
      {"binary of 4 then 5 bytes", fixed, {"abcd", "abcde"}, "error:data_invalid_parquet"},
  };
  for (const Case& c : cases) {
    const auto count = static_cast<std::int64_t>(c.values.size());
    for (int page_type : {0, 3}) {
      const std::string file =
          write_file({c.column}, {RowGroup{count, {single_page(page_type, 7, delta_byte_array(c.values), count)}}});
      EXPECT_EQ(rows_of(read_bytes(file, 0, 10)), c.expected) << c.what << " page type " << page_type;
    }
  }
}

TEST(ParquetReader, BitPackedDefinitionLevelsAndDictionaryOffsetZero) {
  std::vector<Column> columns = {{"v", 1, 1}};
  Page page;
  page.type = 0;
  page.num_values = 4;
  page.definition_encoding = 4;  // BIT_PACKED, most significant bit first: 1,0,1,1
  page.body = std::string(1, static_cast<char>(0xB0)) + plain(std::vector<std::int32_t>{7, 8, 9});
  Chunk chunk{{page}, kUncompressed};
  chunk.dictionary_offset_zero = true;
  EXPECT_EQ(rows_of(read_bytes(write_file(columns, {RowGroup{4, {chunk}}}), 0, 10)), "[[7],[null],[8],[9]]");
}

// ---- cell types ----------------------------------------------------------------

TEST(ParquetReader, CellTypes) {
  auto one = [](Column column, std::string values, std::int64_t count = 1) {
    return rows_of(read_bytes(
        write_file({std::move(column)}, {RowGroup{count, {single_page(0, 0, std::move(values), count)}}}), 0, 10));
  };
  auto decimal_column = [](int type, int scale, int precision, std::optional<int> length = std::nullopt) {
    Column c{"d", type, 0, 5, scale, precision, length};
    return c;
  };
  EXPECT_EQ(one(decimal_column(1, 2, 10), plain(std::vector<std::int32_t>{-5})),
            R"([[{"type":"decimal","value":"-0.05"}]])");
  EXPECT_EQ(one(decimal_column(2, 0, 10), plain(std::vector<std::int64_t>{42})),
            R"([[{"type":"decimal","value":"42."}]])");
  EXPECT_EQ(one(decimal_column(1, 3, 3), plain(std::vector<std::int32_t>{123})),
            R"([[{"type":"decimal","value":"0.123"}]])");
  EXPECT_EQ(one(decimal_column(7, 2, 20, 9), std::string("\xff\xff\xff\xff\xff\xff\xff\xcf\xc7", 9)),
            R"([[{"type":"decimal","value":"-123.45"}]])");
  EXPECT_EQ(one(decimal_column(6, 3, 5), plain_bytes({std::string("\xfb", 1)})),
            R"([[{"type":"decimal","value":"-0.005"}]])");
  EXPECT_EQ(one(decimal_column(1, 5, 3), plain(std::vector<std::int32_t>{1})), "error:data_read_failed");
  EXPECT_EQ(one(Column{"u", 2, 0, 14}, plain(std::vector<std::uint64_t>{UINT64_MAX})),
            R"([[{"type":"integer","value":"18446744073709551615"}]])");
  EXPECT_EQ(
      one(Column{"u8", 1, 0, {}, {}, {}, {}, {}, logical_integer(8, false)}, plain(std::vector<std::uint32_t>{200})),
      "[[200]]");
  EXPECT_EQ(one(Column{"f", 4, 0}, plain(std::vector<float>{3.0e38f})), "error:data_numeric_precision");
  EXPECT_EQ(one(Column{"f", 4, 0}, plain(std::vector<float>{NAN})), "error:data_nonfinite_value");
  EXPECT_EQ(one(Column{"h", 7, 0, {}, {}, {}, 2, {}, logical_member(15)}, std::string("\x00\x3c\x00\xc0", 4), 2),
            "[[1.0],[-2.0]]");
  EXPECT_EQ(one(Column{"s", 6, 0, 0}, plain_bytes({std::string(65537, 'x')})), "error:data_output_limit");
  EXPECT_EQ(one(Column{"b", 6, 0}, plain_bytes({std::string(32769, 'x')})), "error:data_output_limit");
  EXPECT_EQ(one(Column{"s", 6, 0, 0}, plain_bytes({"\xff"})), "error:data_invalid_parquet");
}

TEST(ParquetReader, Int96AndNestedFieldsAreDescribedButNotRead) {
  std::vector<Column> with_int96 = {{"t", 3, 1}, {"x", 2, 0}};
  Chunk int96{{}, kUncompressed};
  Chunk x = single_page(0, 0, plain(std::vector<std::int64_t>{1}), 1);
  const std::string file = write_file(with_int96, {RowGroup{1, {int96, x}}});
  EXPECT_TRUE(read_bytes(file, 0, 0));
  EXPECT_EQ(code_of(read_bytes(file, 0, 1)), "data_parquet_int96_precision");
  EXPECT_EQ(rows_of(read_bytes(file, 0, 1, std::vector<std::string>{"x"})), "[[1]]");

  std::vector<Column> nested = {{"g", 0, 1, {}, {}, {}, {}, {}, {}, 1}, {"inner", 2, 0}, {"x", 2, 0}};
  const std::string nested_file = write_file(nested, {RowGroup{1, {x, x}}});
  auto described = read_bytes(nested_file, 0, 0);
  ASSERT_TRUE(described) << described.error();
  EXPECT_NE(json::write(*described->find("types")).find("GroupType { basic_info: BasicTypeInfo { name: \\\"g\\\""),
            std::string::npos);
  EXPECT_EQ(code_of(read_bytes(nested_file, 0, 1, std::vector<std::string>{"x"})), "data_parquet_type_unsupported");
  EXPECT_EQ(code_of(read_bytes(nested_file, 0, 1, std::vector<std::string>{"inner"})), "data_parquet_column_missing");
}

// ---- hostile files -----------------------------------------------------------------

std::string valid_file() {
  return write_file({{"x", 2, 0}}, {RowGroup{3, {single_page(0, 0, plain(std::vector<std::int64_t>{1, 2, 3}), 3)}}});
}

std::string with_footer(const std::string& footer, std::size_t padding = 0) {
  std::string file = "PAR1" + std::string(padding, '\0') + footer;
  const auto n = static_cast<std::uint32_t>(footer.size());
  file.append(reinterpret_cast<const char*>(&n), 4);
  return file + "PAR1";
}

TEST(ParquetReader, HostileFooters) {
  EXPECT_EQ(code_of(read_bytes("PAR1\0\0\0\0PAR1", 0, 1)), "data_invalid_parquet");
  EXPECT_EQ(code_of(read_bytes(std::string("PAR1\0\0\0\0PAR1", 12), 0, 1)), "data_invalid_parquet");
  EXPECT_EQ(code_of(read_bytes("PAR1", 0, 1)), "data_invalid_parquet");
  std::string lying = valid_file();
  const std::uint32_t too_long = 4194305;
  std::memcpy(lying.data() + lying.size() - 8, &too_long, 4);
  EXPECT_EQ(code_of(read_bytes(lying, 0, 1)), "data_format_budget");
  // A footer of exactly 4 MiB is scanned (and here found broken), not refused for size.
  std::string big_footer(4194304, '\0');
  EXPECT_EQ(code_of(read_bytes(with_footer(big_footer), 0, 1)), "data_invalid_parquet");
  // Bytes after the footer struct.
  std::string file = valid_file();
  EXPECT_TRUE(read_bytes(file, 0, 1));
  const std::uint32_t footer_length = *reinterpret_cast<const std::uint32_t*>(file.data() + file.size() - 8);
  std::string footer = file.substr(file.size() - 8 - footer_length, footer_length);
  EXPECT_EQ(code_of(read_bytes(with_footer(footer + "x"), 0, 1)), "data_invalid_parquet");
}

Chunk mutate(Chunk chunk, const std::function<void(Page&)>& change) {
  change(chunk.pages.front());
  return chunk;
}

std::string int64_file(Chunk chunk, std::int64_t rows = 3) {
  return write_file({{"x", 2, 0}}, {RowGroup{rows, {std::move(chunk)}}});
}

TEST(ParquetReader, HostilePages) {
  const std::string values = plain(std::vector<std::int64_t>{1, 2, 3});
  const Chunk plain_chunk = single_page(0, 0, values, 3);
  auto with_codec = [&](int codec) {
    Chunk c = plain_chunk;
    c.codec = codec;
    return c;
  };
  EXPECT_EQ(rows_of(read_bytes(int64_file(with_codec(kGzip)), 0, 5)), "[[1],[2],[3]]");
  // Snappy preamble declaring one byte more than the page.
  EXPECT_EQ(
      code_of(read_bytes(
          int64_file(mutate(with_codec(kSnappy), [&](Page& p) { p.stored = compress(kSnappy, values + "x"); })), 0, 5)),
      "data_format_budget");
  // Gzip inflating to one byte less, one byte more, and a bomb.
  EXPECT_EQ(code_of(read_bytes(
                int64_file(mutate(with_codec(kGzip), [&](Page& p) { p.stored = gzip(values.substr(1)); })), 0, 5)),
            "data_invalid_parquet");
  EXPECT_EQ(
      code_of(read_bytes(int64_file(mutate(with_codec(kGzip), [&](Page& p) { p.stored = gzip(values + "x"); })), 0, 5)),
      "data_format_budget");
  EXPECT_EQ(
      code_of(read_bytes(
          int64_file(mutate(with_codec(kGzip), [&](Page& p) { p.stored = gzip(std::string(64 << 20, '\0')); })), 0, 5)),
      "data_format_budget");
  // A zstd frame asking for a 2^31 window.
  std::string frame = compress(kZstd, values);
  std::string big_window = std::string("\x28\xb5\x2f\xfd", 4) + std::string(1, '\x00') + std::string(1, '\xa8');
  EXPECT_EQ(
      code_of(read_bytes(
          int64_file(mutate(with_codec(kZstd), [&](Page& p) { p.stored = big_window + frame.substr(6); })), 0, 5)),
      "data_invalid_parquet");
  // LZO and the old LZ4 framing are not read.
  EXPECT_EQ(code_of(read_bytes(int64_file(with_codec(kLzo)), 0, 5)), "data_parquet_codec_unsupported");
  EXPECT_EQ(code_of(read_bytes(int64_file(with_codec(kLz4)), 0, 5)), "data_parquet_codec_unsupported");
  // A chunk stored in another file.
  Chunk external = plain_chunk;
  external.file_path = "other.parquet";
  EXPECT_EQ(code_of(read_bytes(int64_file(external), 0, 5)), "data_parquet_external_chunk");
  // Declared sizes past the limits, lengths past the page end.
  EXPECT_EQ(
      code_of(read_bytes(int64_file(mutate(plain_chunk, [](Page& p) { p.declared_uncompressed = 16777217; })), 0, 5)),
      "data_format_budget");
  EXPECT_EQ(code_of(read_bytes(int64_file(mutate(plain_chunk, [](Page& p) { p.num_values = 2000001; })), 0, 5)),
            "data_format_budget");
  EXPECT_EQ(code_of(read_bytes(int64_file(mutate(plain_chunk, [](Page& p) { p.body.resize(20); })), 0, 5)),
            "data_invalid_parquet");
  Chunk strings = single_page(0, 0, plain_bytes({"abc"}), 1);
  strings.pages[0].body[0] = 9;  // length 9 with 3 bytes left
  EXPECT_EQ(code_of(read_bytes(write_file({{"s", 6, 0}}, {RowGroup{1, {strings}}}), 0, 5)), "data_invalid_parquet");
  // Delta bit width 65.
  std::vector<std::int64_t> many(40, 1);
  many[5] = 1000;
  EXPECT_EQ(code_of(read_bytes(int64_file(single_page(0, 5, delta_binary_packed(many, 65), 40), 40), 0, 50)),
            "data_invalid_parquet");
  // An RLE run longer than the page's values is cut to what the page holds.
  Chunk runs = single_page(0, 3, length_prefixed(std::string("\xc8\x01\x01", 3)), 3);
  EXPECT_EQ(rows_of(read_bytes(write_file({{"b", 0, 0}}, {RowGroup{3, {runs}}}), 0, 5)), "[[true],[true],[true]]");
  // DELTA_BYTE_ARRAY values that repeat a long prefix may not rebuild more than 64 MiB.
  std::vector<std::int64_t> prefixes(1200, 60000);
  prefixes[0] = 0;
  std::vector<std::string> suffixes(1200);
  suffixes[0] = std::string(60000, 'a');
  Chunk expanding = single_page(0, 7, delta_binary_packed(prefixes) + delta_length(suffixes), 1200, kZstd);
  EXPECT_EQ(code_of(read_bytes(write_file({{"s", 6, 0}}, {RowGroup{1200, {expanding}}}), 0, 1)), "data_format_budget");
  // A chunk of length 0 has no pages.
  Chunk empty{{}, kLzo};
  EXPECT_EQ(rows_of(read_bytes(int64_file(empty, 0), 0, 5)), "[]");
}

TEST(ParquetReader, ValueAndDecompressedBudgetsAreSharedAcrossColumns) {
  // Three columns of 1000000 values: two fit the 2000000-value budget, three do not.
  Chunk million = single_page(0, 0, plain(std::vector<std::int64_t>(1000000, 7)), 1000000, kZstd);
  const std::string file =
      write_file({{"x", 2, 0}, {"y", 2, 0}, {"z", 2, 0}}, {RowGroup{1000000, {million, million, million}}});
  EXPECT_EQ(rows_of(read_bytes(file, 999999, 5, std::vector<std::string>{"x", "y"})), "[[7,7]]");
  EXPECT_EQ(code_of(read_bytes(file, 0, 1)), "data_format_budget");
  // Seven pages of 10 MB each pass 64 MiB decompressed at the seventh.
  Chunk big = single_page(0, 0, plain_bytes({std::string(10000000, 'a')}), 1, kZstd);
  std::vector<Column> columns;
  for (int i = 0; i < 7; ++i) columns.push_back({"c" + std::to_string(i), 6, 0});
  const std::string wide = write_file(columns, {RowGroup{1, std::vector<Chunk>(7, big)}});
  EXPECT_EQ(code_of(read_bytes(wide, 0, 1)), "data_format_budget");
  EXPECT_EQ(code_of(read_bytes(wide, 0, 1, std::vector<std::string>{"c0", "c1", "c2", "c3", "c4", "c5"})),
            "data_output_limit");
}

// ---- chunks of many small pages ------------------------------------------------

TEST(ParquetReader, ChunksOfManySmallPagesAreReadThroughOneWindow) {
  auto paged_file = [](std::int64_t pages, std::int64_t rows_per_page) {
    Chunk chunk;
    for (std::int64_t p = 0; p < pages; ++p) {
      std::vector<std::int64_t> values;
      for (std::int64_t i = 0; i < rows_per_page; ++i) values.push_back(p * rows_per_page + i);
      chunk.pages.push_back(single_page(0, 0, plain(values), rows_per_page).pages[0]);
    }
    return int64_file(chunk, pages * rows_per_page);
  };
  // 10,000 pages of 8 rows: every byte is requested once, not 64 KiB per page.
  const std::string file = paged_file(10000, 8);
  std::uint64_t offset = 0;
  std::uint64_t read_rows = 0;
  while (true) {
    auto reader = std::make_shared<BudgetedReader>(std::make_shared<testing::MemorySource>(file), LivenessCallback{});
    auto page = parquet::read_file(*reader, offset, 12000, std::nullopt);
    ASSERT_TRUE(page) << page.error();
    EXPECT_LE(reader->bytes_requested(), file.size());
    for (const auto& row : testing::rows_of_page(*page)) EXPECT_EQ(row.as_array()[0].as_u64(), read_rows++);
    if (!page->find("truncated")->as_bool()) break;
    offset = page->find("nextOffset")->as_u64();
  }
  EXPECT_EQ(read_rows, 80000u);
  EXPECT_EQ(code_of(read_bytes(paged_file(16384, 1), 16383, 5)), "ok");
  EXPECT_EQ(code_of(read_bytes(paged_file(16385, 1), 0, 1)), "data_format_budget");
  // A page header must still lie within the 64 KiB after its start, even when
  // the window already holds the bytes past it.
  auto long_header = [](std::size_t padding) {
    Chunk chunk = single_page(0, 0, plain(std::vector<std::int64_t>{1}), 1);
    Page padded = chunk.pages[0];
    padded.extra_header = std::string(1, static_cast<char>(0xF8));  // field 20, binary
    put_varint(padded.extra_header, padding);
    padded.extra_header.append(padding, 'h');
    chunk.pages.push_back(padded);
    chunk.pages.push_back(chunk.pages[0]);
    return int64_file(chunk, 3);
  };
  EXPECT_EQ(rows_of(read_bytes(long_header(65400), 0, 5)), "[[1],[1],[1]]");
  EXPECT_EQ(code_of(read_bytes(long_header(65536), 0, 5)), "data_invalid_parquet");
}

// ---- the row group kept between reads ---------------------------------------------

struct CountedRead {
  std::string reply;  // the reply's text, or "error:" and the code
  std::uint64_t bytes_requested = 0;
  int source_reads = 0;
};

CountedRead read_counted(const std::string& bytes, std::uint64_t offset, std::uint64_t limit,
                         parquet::RowGroupKeeper* keeper, const std::string& revision = "rev-1") {
  auto source = std::make_shared<testing::MemorySource>(bytes, revision);
  auto reader = std::make_shared<BudgetedReader>(source, LivenessCallback{});
  auto page = parquet::read_file(*reader, offset, limit, std::nullopt, keeper);
  return {page ? json::write(*page, json::KeyOrder::sorted) : "error:" + page.error(), reader->bytes_requested(),
          source->reads()};
}

TEST(ParquetReader, KeptRowGroupGivesTheRepliesAndCountsOfAReadWithoutIt) {
  const auto rows = source_rows(200);
  for (const Layout& layout : {Layout{kZstd, 0, true}, Layout{kSnappy, 3, false}}) {
    const std::string file = table_file(rows, layout, {70, 50, 80});
    parquet::RowGroupKeeper keeper;
    auto same_as_fresh = [&](std::uint64_t offset, std::uint64_t limit) {
      const CountedRead kept = read_counted(file, offset, limit, &keeper);
      const CountedRead fresh = read_counted(file, offset, limit, nullptr);
      EXPECT_EQ(kept.reply, fresh.reply) << offset << " " << limit;
      EXPECT_EQ(kept.bytes_requested, fresh.bytes_requested) << offset << " " << limit;
      return kept.reply;
    };
    // Paging forward at several sizes gives the whole file.
    for (std::uint64_t limit : {1, 7, 33, 12000}) {
      json::Array all;
      std::uint64_t offset = 0;
      while (true) {
        auto page = json::read(same_as_fresh(offset, limit));
        ASSERT_TRUE(page) << limit;
        for (const auto& row : page->find("rows")->as_array()) all.push_back(row);
        if (!page->find("truncated")->as_bool()) break;
        offset = page->find("nextOffset")->as_u64();
      }
      EXPECT_EQ(json::write(json::Value(std::move(all))), expected_rows(rows, 0, 200)) << limit;
    }
    // Backward, jumping, and across group ends.
    for (std::uint64_t offset : {150, 10, 69, 70, 119, 199, 0, 5}) same_as_fresh(offset, 45);
  }
  // Kept chunks count toward the value budget like chunks walked again.
  Chunk million = single_page(0, 0, plain(std::vector<std::int64_t>(1000000, 7)), 1000000, kZstd);
  const std::string wide =
      write_file({{"x", 2, 0}, {"y", 2, 0}, {"z", 2, 0}}, {RowGroup{1000000, {million, million, million}}});
  parquet::RowGroupKeeper keeper;
  auto read_columns = [&](parquet::RowGroupKeeper* with, std::vector<std::string> columns) {
    auto reader = std::make_shared<BudgetedReader>(std::make_shared<testing::MemorySource>(wide), LivenessCallback{});
    return code_of(parquet::read_file(*reader, 0, 1, columns, with));
  };
  EXPECT_EQ(read_columns(&keeper, {"x", "y"}), "ok");
  EXPECT_EQ(read_columns(&keeper, {"x", "y", "z"}), "data_format_budget");
  EXPECT_EQ(read_columns(nullptr, {"x", "y", "z"}), "data_format_budget");
}

TEST(ParquetReader, KeptRowGroupIsUsedOnlyForTheSameRevision) {
  auto rows = source_rows(30);
  const std::string first = table_file(rows, {kUncompressed, 0, false}, {30});
  for (auto& row : rows) row.time += 1;
  const std::string second = table_file(rows, {kUncompressed, 0, false}, {30});
  // Same shape and footer, other values: only the revision tells them apart.
  ASSERT_EQ(first.size(), second.size());
  ASSERT_NE(first, second);
  parquet::RowGroupKeeper keeper;
  const CountedRead fresh = read_counted(first, 0, 5, &keeper, "rev-a");
  const CountedRead continued = read_counted(first, 5, 5, &keeper, "rev-a");
  EXPECT_LT(continued.source_reads, fresh.source_reads);  // only the footer was read again
  const CountedRead changed = read_counted(second, 10, 5, &keeper, "rev-b");
  EXPECT_EQ(json::write(*json::read(changed.reply)->find("rows")), expected_rows(rows, 10, 15));
  EXPECT_EQ(changed.source_reads, fresh.source_reads);
  // The first revision's group was dropped, not kept beside the second's.
  EXPECT_EQ(read_counted(first, 15, 5, &keeper, "rev-a").source_reads, fresh.source_reads);
}

}  // namespace
}  // namespace corvane_zozi_lib::user_data::formats
