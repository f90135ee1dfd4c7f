// SPDX-License-Identifier: GPL-2.0-or-later
// What the JACK benches say beside their figures: the machine's load average, and the clients
// that the server's log names as late (each xrun the dummy driver reports names the client that
// had not finished its cycle in time).
#pragma once

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace jackbench {

// /proc/loadavg's line: the 1, 5 and 15 minute load averages, the runnable and all tasks.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

// The clients the server's log names as not finished in time, with their counts ("a 3, b 1"),
// or "none".
inline std::string LateClients(const std::string& log) {
  std::ifstream in(log);
  std::vector<std::pair<std::string, int>> counts;
  const std::string mark = "was not finished";
  const std::string lead = "client = ";
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find(lead);
    const std::size_t end = line.find(mark);
    if (at == std::string::npos || end == std::string::npos || end < at) continue;
    std::string name = line.substr(at + lead.size(), end - at - lead.size());
    while (!name.empty() && name.back() == ' ') name.pop_back();
    auto found =
        std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == name; });
    if (found == counts.end()) {
      counts.emplace_back(name, 1);
    } else {
      ++found->second;
    }
  }
  std::string text;
  for (const auto& [name, n] : counts) {
    text += (text.empty() ? "" : ", ") + name + " " + std::to_string(n);
  }
  return text.empty() ? "none" : text;
}

}  // namespace jackbench
