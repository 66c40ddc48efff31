#include "compiler/CompTokenizer.h"

#include <gtest/gtest.h>

#include "compiler/CompLexical.h"
#include "library/CompEntries.h"

namespace zb {
namespace {
TEST(Tokenizer, Smoke) {
  TTokenizer tokenizer;
  std::vector<std::string> out;
  tokenizer.OnInitialLabel = [] { return std::string("init"); };
  tokenizer.OnStatement = [&](TToken& first) {
    std::string s;
    for (TToken* t = &first; t; t = t->Next()) s += t->Describe() + ";";
    out.push_back(s);
  };
  TEntryStream stream("z = 0, c = pixel\r\n");
  tokenizer.Tokenize(stream);
  ASSERT_EQ(out.size(), 2u);
}
}  // namespace
}  // namespace zb
