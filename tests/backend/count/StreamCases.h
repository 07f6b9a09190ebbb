#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// The cases of a streams/<language>/cases.txt: one stream a line, with what
// its document and the options it was printed with say it must count to.
// "#" starts a comment.
struct StreamCase {
  std::string file;  // full path
  long copiesAsked = 0;
  std::string collate;
  long pages = 0;
  long copies = 0;
  bool stated = false;
};

inline std::vector<StreamCase> ReadStreamCases(const std::string& folder) {
  std::ifstream in(folder + "/cases.txt");
  if (!in) throw std::runtime_error("no cases.txt in " + folder);
  std::vector<StreamCase> cases;
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    StreamCase c;
    std::string stated;
    if (!(words >> c.file)) continue;
    if (!(words >> c.copiesAsked >> c.collate >> c.pages >> c.copies >> stated))
      throw std::runtime_error("bad line in " + folder + "/cases.txt: " + line);
    c.file = folder + "/" + c.file;
    c.stated = stated == "yes";
    cases.push_back(c);
  }
  if (cases.empty()) throw std::runtime_error("no cases in " + folder);
  return cases;
}
