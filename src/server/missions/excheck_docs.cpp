// The ExCheck document vocabulary: child texts, the stored form of a
// document, the bounded XML reading and the conversion of a CSV table into
// a template.
#include <algorithm>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "cot/uid.hpp"
#include "csv/csv.hpp"
#include "server/missions/excheck.hpp"
#include "xmltree/parse.hpp"

namespace kelb::server {

namespace {

constexpr std::string_view kDeclaration = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";

// Start tags in a document, counted without building anything; comments,
// character data sections, declarations and processing instructions hold
// none. Stops counting past limit.
size_t countElements(std::string_view s, size_t limit) {
  size_t n = 0;
  size_t i = s.find('<');
  while (i != std::string_view::npos) {
    if (s.compare(i, 4, "<!--") == 0) {
      const size_t e = s.find("-->", i + 4);
      if (e == std::string_view::npos) break;
      i = s.find('<', e + 3);
      continue;
    }
    if (s.compare(i, 9, "<![CDATA[") == 0) {
      const size_t e = s.find("]]>", i + 9);
      if (e == std::string_view::npos) break;
      i = s.find('<', e + 3);
      continue;
    }
    const char c = i + 1 < s.size() ? s[i + 1] : '\0';
    if (c != '/' && c != '!' && c != '?' && ++n > limit) return n;
    i = s.find('<', i + 1);
  }
  return n;
}

// The parts "key=value" of a settings cell, split at "|" and at the first
// "="; parts without "=" are left out.
std::vector<std::pair<std::string_view, std::string_view>> settings(std::string_view cell) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  size_t from = 0;
  for (;;) {
    const size_t bar = cell.find('|', from);
    std::string_view part = cell.substr(from, bar == std::string_view::npos ? cell.npos : bar - from);
    if (const size_t eq = part.find('='); eq != std::string_view::npos)
      out.emplace_back(part.substr(0, eq), part.substr(eq + 1));
    if (bar == std::string_view::npos) break;
    from = bar + 1;
  }
  return out;
}

}  // namespace

std::string childText(const xmltree::Node* el, std::string_view name) {
  const xmltree::Node* c = xmltree::ChildOf(el, name);
  return c ? std::string(utf8::TrimSpace(c->Text)) : std::string();
}

void setChildText(xmltree::Node& el, std::string_view name, std::string_view text) {
  if (xmltree::Node* c = el.Child(name)) {
    c->Children.clear();
    c->Text = std::string(text);
    return;
  }
  xmltree::Node& c = el.Add(xmltree::New(std::string(name)));
  c.Text = std::string(text);
}

xmltree::Node& childOrAdd(xmltree::Node& el, std::string_view name) {
  if (xmltree::Node* c = el.Child(name)) return *c;
  return el.Add(xmltree::New(std::string(name)));
}

std::string excheckDocument(const xmltree::Node& el) {
  std::string out(kDeclaration);
  el.AppendXML(out);
  return out;
}

Result<xmltree::Node> parseExCheckXML(std::string_view bytes) {
  if (countElements(bytes, kMaxDocElements) > kMaxDocElements) return Fail(ErrTooManyElements);
  return xmltree::Parse(bytes);
}

Result<xmltree::Node> parseCSVTemplate(std::string_view bytes) {
  std::string text(bytes);
  std::erase(text, '\r');
  // The header's first cell is no column; the reader stops a record past
  // the limit, so a row of a million commas costs nothing.
  csv::Reader in(text, {.strict = false, .maxFields = kMaxCSVColumns + 1});
  std::vector<csv::Record> rows;
  for (;;) {
    auto rec = in.Next();
    // Forgiving reading has one failure: a record with too many fields.
    if (!rec) return Fail(ErrTooManyColumns);
    if (!*rec) break;
    if (rows.size() >= kMaxCSVTasks + 2) return Fail(ErrTooManyRows);
    rows.push_back(std::move(**rec));
  }
  if (rows.size() < 3) return Fail(ErrFewRows);

  xmltree::Node root("checklist");
  setChildText(root.Add(xmltree::New("checklistDetails")), "uid", cot::NewUID());
  xmltree::Node& columns = root.Add(xmltree::New("checklistColumns"));
  const csv::Record& header = rows[0];
  const csv::Record& format = rows[1];
  // Per header position from 1: a column, the notes column, or nothing.
  size_t notesAt = 0;
  std::vector<bool> isNotes(header.size(), false);
  for (size_t k = 1; k < header.size(); ++k) {
    const std::string name(utf8::TrimSpace(header[k]));
    if (ascii::Lower(name) == "notes") {
      notesAt = k;
      isNotes[k] = true;
      continue;
    }
    xmltree::Node& col = columns.Add(xmltree::New("checklistColumn"));
    setChildText(col, "columnName", name);
    if (k < format.size()) {
      for (auto [key, value] : settings(format[k])) {
        const std::string kk = ascii::Lower(utf8::TrimSpace(key));
        if (kk == "type")
          setChildText(col, "columnType", value);
        else if (kk == "width")
          setChildText(col, "columnWidth", value);
        else if (kk == "bgcolor")
          setChildText(col, "columnBgColor", value);
        else if (kk == "editable")
          setChildText(col, "columnEditable", value);
        else if (kk == "textcolor")
          setChildText(col, "columnTextColor", value);
      }
    }
    if (childText(&col, "columnType").empty()) setChildText(col, "columnType", "ShortString");
  }

  xmltree::Node& tasks = root.Add(xmltree::New("checklistTasks"));
  for (size_t i = 2; i < rows.size(); ++i) {
    const csv::Record& row = rows[i];
    if (row.empty() || (row.size() == 1 && !utf8::HasNonSpace(row[0]))) continue;
    xmltree::Node task("checklistTask");
    setChildText(task, "uid", cot::NewUID());
    for (auto [key, value] : settings(row[0])) {
      const std::string kk = ascii::Lower(utf8::TrimSpace(key));
      if (kk == "break")
        setChildText(task, "lineBreak", ascii::Lower(utf8::TrimSpace(value)));
      else if (kk == "bgcolor")
        setChildText(task, "bgColor", value);
    }
    for (size_t k = 1; k < header.size(); ++k) {
      const std::string cell = k < row.size() ? std::string(utf8::TrimSpace(row[k])) : std::string();
      if (isNotes[k]) {
        // Only the last notes column counts; earlier ones give nothing.
        if (k == notesAt && !cell.empty()) task.Add(xmltree::New("notes")).Text = cell;
        continue;
      }
      task.Add(xmltree::New("value")).Text = cell.empty() ? std::string(" ") : cell;
    }
    task.Add(xmltree::New("status")).Text = "Pending";
    tasks.Add(std::move(task));
  }
  return root;
}

}  // namespace kelb::server
