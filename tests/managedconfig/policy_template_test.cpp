// The Group Policy template shipped in policy/: well-formed, every string and presentation it
// refers to exists, and it writes exactly the values the helper reads, with their types.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "managedconfig/load.h"
#include "support/temp_dir.h"

namespace halvorn::testing {
namespace {

// Checks a policy template against its string resources and against the table of values the
// program reads. Load turns each file into a tree of Element nodes by way of Reader, a small
// recursive parser with a single cursor. References and Ids both use Walk to gather names from
// such a tree into sets, and the first test compares those sets with each other and with
// managedconfig::policyValues. The second test feeds the parser broken input, so that its silence
// about the real files carries some weight.
struct Element {
  std::string name;
  std::map<std::string, std::string> attrs;
  // A vector of the type still being defined is allowed since C++17, as the struct is complete
  // before the vector's members are used.
  std::vector<Element> children;
  const std::string* Attr(const std::string& key) const {
    const auto it = attrs.find(key);
    return it == attrs.end() ? nullptr : &it->second;
  }
};

// Just enough XML for these files: declarations, comments, elements with quoted attributes and
// text. Answers the root element, or an error text.
class Reader {
 public:
  explicit Reader(std::string text) : s_(std::move(text)) {}

  // Answers an empty text on success. The whole input must be used up: with two sibling roots of
  // four characters each, parsing ends at 4 of 8 and the answer is "text after the root element at
  // 4".
  std::string Parse(Element* root) {
    Skip();
    if (!ParseElement(root)) return error_;
    Skip();
    return i_ == s_.size() ? "" : "text after the root element at " + std::to_string(i_);
  }

 private:
  // Whitespace, the XML declaration and comments.
  void Skip() {
    for (;;) {
      while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
      if (s_.compare(i_, 5, "<?xml") == 0) {
        // npos is tested before the 2 is added: npos + 2 wraps round to 1, which would send the
        // cursor back to the start instead of to the end.
        i_ = s_.find("?>", i_) == std::string::npos ? s_.size() : s_.find("?>", i_) + 2;
      } else if (s_.compare(i_, 4, "<!--") == 0) {
        i_ = s_.find("-->", i_) == std::string::npos ? s_.size() : s_.find("-->", i_) + 3;
      } else {
        return;
      }
    }
  }
  bool Fail(const std::string& what) {
    error_ = what + " at " + std::to_string(i_);
    return false;
  }
  std::string Name() {
    const size_t start = i_;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == ':' ||
                              s_[i_] == '_' || s_[i_] == '-' || s_[i_] == '.')) {
      ++i_;
    }
    return s_.substr(start, i_ - start);
  }
  bool ParseElement(Element* e) {
    if (i_ >= s_.size() || s_[i_] != '<') return Fail("expected an element");
    ++i_;
    e->name = Name();
    if (e->name.empty()) return Fail("element without a name");
    for (;;) {
      while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
      if (s_.compare(i_, 2, "/>") == 0) {
        i_ += 2;
        return true;
      }
      if (i_ < s_.size() && s_[i_] == '>') {
        ++i_;
        break;
      }
      const std::string key = Name();
      if (key.empty() || s_.compare(i_, 2, "=\"") != 0) return Fail("bad attribute");
      i_ += 2;
      const size_t end = s_.find('"', i_);
      if (end == std::string::npos) return Fail("unterminated attribute");
      // emplace leaves the first value in place and reports false for a key already there, which
      // is how a repeated attribute is caught.
      if (!e->attrs.emplace(key, s_.substr(i_, end - i_)).second) return Fail("repeated " + key);
      i_ = end + 1;
    }
    for (;;) {
      const size_t lt = s_.find('<', i_);
      if (lt == std::string::npos) return Fail("unclosed " + e->name);
      i_ = lt;
      // Comments go first, so that a tag inside one is not taken for a child. The cursor may then
      // stand on text, where neither branch below applies and the loop looks for the next tag.
      Skip();
      if (s_.compare(i_, 2, "</") == 0) {
        i_ += 2;
        if (Name() != e->name || i_ >= s_.size() || s_[i_] != '>') return Fail("mismatched end");
        ++i_;
        return true;
      }
      if (i_ < s_.size() && s_[i_] == '<') {
        // The child is filled in place. The reference to it stays valid because the recursion
        // appends only to the child's own children, not to this vector.
        e->children.emplace_back();
        if (!ParseElement(&e->children.back())) return false;
      }
    }
  }

  std::string s_;
  // Must not pass s_.size(): compare throws std::out_of_range beyond it, while at exactly size()
  // it sees an empty rest and does not match.
  size_t i_ = 0;
  std::string error_;
};

void Walk(const Element& e, const std::function<void(const Element&)>& f) {
  f(e);
  for (const auto& c : e.children) Walk(c, f);
}

// A parse error is a non-fatal failure, so the caller still gets the tree as far as it was read.
Element Load(const std::string& relative) {
  Element root;
  const std::string error =
      Reader(ReadFile(std::string(HALVORN_SOURCE_DIR) + "/" + relative)).Parse(&root);
  EXPECT_EQ(error, "") << relative;
  return root;
}

// "$(kind.id)" references in every attribute.
std::set<std::string> References(const Element& root, const std::string& kind) {
  std::set<std::string> out;
  const std::string open = "$(" + kind + ".";
  Walk(root, [&](const Element& e) {
    for (const auto& [k, v] : e.attrs) {
      // Only a value that is one whole reference counts. "$(string.Foo)" has 13 characters and the
      // opening 9, so 13 - 9 - 1 = 3 are kept: "Foo". An empty value fails the first test, so
      // back() is not called on it.
      if (v.rfind(open, 0) == 0 && v.back() == ')') {
        out.insert(v.substr(open.size(), v.size() - open.size() - 1));
      }
    }
  });
  return out;
}

std::set<std::string> Ids(const Element& root, const std::string& element, const char* attr) {
  std::set<std::string> out;
  Walk(root, [&](const Element& e) {
    if (e.name == element && e.Attr(attr) != nullptr) out.insert(*e.Attr(attr));
  });
  return out;
}

TEST(PolicyTemplate, ReferencesResolveAndValuesMatchWhatTheHelperReads) {
  const Element admx = Load("policy/halvorn.admx");
  const Element adml = Load("policy/en-US/halvorn.adml");
  ASSERT_EQ(admx.name, "policyDefinitions");
  ASSERT_EQ(adml.name, "policyDefinitionResources");

  const auto strings = Ids(adml, "string", "id");
  for (const auto& ref : References(admx, "string")) EXPECT_TRUE(strings.count(ref)) << ref;
  const auto presentations = Ids(adml, "presentation", "id");
  for (const auto& ref : References(admx, "presentation")) {
    EXPECT_TRUE(presentations.count(ref)) << ref;
  }
  // Every text box of a presentation belongs to an element of the template.
  const auto elements = Ids(admx, "multiText", "id");
  for (const auto& box : Ids(adml, "multiTextBox", "refId"))
    EXPECT_TRUE(elements.count(box)) << box;

  // What the template writes: multi-string lists and DWORD switches, all under the policy key.
  std::set<std::pair<std::string, managedconfig::PolicyType>> written;
  Walk(admx, [&](const Element& policy) {
    if (policy.name != "policy") return;
    // A failed ASSERT leaves only this lambda; the walk goes on with the next element.
    ASSERT_NE(policy.Attr("key"), nullptr);
    EXPECT_EQ(*policy.Attr("key"), managedconfig::registryKeyPaths[0]);
    if (policy.Attr("valueName") != nullptr) {
      written.insert({*policy.Attr("valueName"), managedconfig::PolicyType::kDword});
    }
    Walk(policy, [&](const Element& e) {
      if (e.name == "multiText") {
        written.insert({*e.Attr("valueName"), managedconfig::PolicyType::kMultiString});
      }
    });
  });
  std::set<std::pair<std::string, managedconfig::PolicyType>> read;
  for (const auto& v : managedconfig::policyValues) read.insert({std::string(v.name), v.type});
  // Comparing whole sets finds a value missing on either side, and also one whose name agrees but
  // whose type differs.
  EXPECT_EQ(written, read);
}

TEST(PolicyTemplate, TheReaderRefusesBrokenXml) {
  for (const std::string bad :
       {"<a><b></a>", "<a x=\"1\" x=\"2\"/>", "<a>", "<a/><b/>", "<a x=1/>", "text"}) {
    Element root;
    EXPECT_NE(Reader(bad).Parse(&root), "") << bad;
  }
}

}  // namespace
}  // namespace halvorn::testing
