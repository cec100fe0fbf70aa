#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Reader of the payload vectors file (core/tests/data/payload_vectors.txt).
namespace kivo::core::payload::test {

struct Row {
  int line = 0;
  std::string kind, type, hex, json, error;
};

inline std::string trim(std::string s) {
  auto b = s.find_first_not_of(' ');
  auto e = s.find_last_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

/// The rows of the vectors file; empty when it cannot be read.
inline std::vector<Row> load_rows(const char* path) {
  std::ifstream in(path);
  std::vector<Row> rows;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.empty() || line[0] == '#') continue;
    // Columns are separated by '|', which no JSON text or error of the file holds.
    std::vector<std::string> cols;
    std::stringstream ss(line);
    for (std::string col; std::getline(ss, col, '|');) cols.push_back(trim(col));
    while (cols.size() < 5) cols.emplace_back();
    rows.push_back({n, cols[0], cols[1], cols[2], cols[3], cols[4]});
  }
  return rows;
}

}  // namespace kivo::core::payload::test
