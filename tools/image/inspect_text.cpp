#include "tools/image/inspect_text.h"

#include <algorithm>
#include <array>
#include <sstream>
#include <vector>

#include <fmt/core.h>

namespace pulsetrail {

namespace {

enum Column { OFFSET, ADDRESS, TYPE, GUID, NAME, SIZE, STATE, PROBLEMS, COLUMNS };
constexpr std::array<const char *, COLUMNS> HEADINGS = {"OFFSET", "ADDRESS", "TYPE",  "GUID",
                                                        "NAME",   "SIZE",    "STATE", "PROBLEMS"};
constexpr size_t GUID_SHORT = 8;  // the first group of digits
constexpr size_t NAME_NARROWEST = 12, NAME_CUT = 6, TYPE_NARROWEST = 14;
constexpr size_t PROBLEMS_WIDE = 30, PROBLEMS_NARROWEST = 12;

using Row = std::array<std::string, COLUMNS>;

std::string Text(const Json &J, const char *Key) {
  auto It = J.find(Key);
  if (It == J.end() || It->is_null()) return "";
  if (It->is_string()) return It->get<std::string>();
  if (It->is_number_unsigned() || (It->is_number_integer() && It->get<int64_t>() >= 0))
    return fmt::format("0x{:X}", It->get<uint64_t>());
  return It->dump();
}

// What marks a cut: one column either way, so that the widths hold ("~"
// as in a short file name).
std::string Ellipsis(const TextStyle &S) { return S.Unicode ? "\u2026" : "~"; }

// The columns a text takes: UTF-8 continuation bytes take none.
size_t Columns(const std::string &T) {
  return size_t(std::count_if(T.begin(), T.end(), [](char C) { return (C & 0xC0) != 0x80; }));
}

// T cut to Width columns, the ellipsis marking the cut.
std::string Cut(const std::string &T, size_t Width, const TextStyle &S) {
  if (Columns(T) <= Width) return T;
  const std::string E = Ellipsis(S);
  const size_t Keep = Width > Columns(E) ? Width - Columns(E) : 0;
  std::string Out;
  size_t Count = 0;
  for (char C : T) {
    if ((C & 0xC0) != 0x80 && Count++ == Keep) break;
    Out += C;
  }
  return Out + E;
}

std::string Wrapped(const std::string &T, size_t Width, size_t Indent) {
  std::istringstream Words(T);
  std::string Word, Line, Out;
  const size_t Room = Width > Indent + 20 ? Width - Indent : 20;
  auto Flush = [&] {
    if (!Line.empty()) Out += std::string(Indent, ' ') + Line + "\n";
    Line.clear();
  };
  while (Words >> Word) {
    if (!Line.empty() && Columns(Line) + 1 + Columns(Word) > Room) Flush();
    Line += (Line.empty() ? "" : " ") + Word;
  }
  Flush();
  return Out;
}

std::string FirstProblem(const Json &J) {
  auto It = J.find("problems");
  if (It == J.end() || It->empty()) return "";
  std::string P = (*It)[0].value("problem", "");
  return It->size() == 1 ? P : fmt::format("({}) {}", It->size(), P);
}

// Where a node is: the address of its offset in the image, or "-" for
// an offset in data a decoder gave.
void Place(Row &R, const Json &J) {
  R[OFFSET] = Text(J, "offset");
  R[ADDRESS] = J.contains("address") ? Text(J, "address") : "-";
}

std::string FileState(const std::string &StateText) {
  if (StateText.find("deleted") != std::string::npos) return "deleted";
  if (StateText.find("data valid") != std::string::npos) return "valid";
  if (StateText.find("header valid") != std::string::npos) return "partial";
  return "none";
}

struct Table {
  std::vector<Row> Rows;

  void Volume(const Json &V, size_t Depth) {
    Row R;
    Place(R, V);
    std::string Fs = V.value("file_system", "");
    const size_t Paren = Fs.find(" (");
    R[TYPE] = std::string(Depth * 2, ' ') + "volume" +
              (Paren == std::string::npos ? "" : " " + Fs.substr(Paren + 2, Fs.size() - Paren - 3));
    R[GUID] = V.contains("fv_name") ? Text(V, "fv_name") : Fs.substr(0, Paren);
    R[NAME] = V.contains("not_opened") ? "not opened: " + Text(V, "not_opened") : "";
    R[SIZE] = Text(V, "length");
    R[STATE] = V.value("checksum_ok", false) ? "ok" : "bad sum";
    R[PROBLEMS] = FirstProblem(V);
    Rows.push_back(R);
    if (V.contains("files"))
      for (const Json &F : V["files"]) File(F, Depth + 1);
  }

  void File(const Json &F, size_t Depth) {
    Row R;
    Place(R, F);
    R[TYPE] = std::string(Depth * 2, ' ') + Text(F, "type");
    R[GUID] = Text(F, "name");
    R[NAME] = Text(F, "ui_name");
    R[SIZE] = Text(F, "size");
    R[STATE] = FileState(Text(F, "state_text"));
    R[PROBLEMS] = FirstProblem(F);
    Rows.push_back(R);
    if (F.contains("sections"))
      for (const Json &S : F["sections"]) Section(S, Depth + 1);
  }

  void Section(const Json &S, size_t Depth) {
    Row R;
    Place(R, S);
    R[TYPE] = std::string(Depth * 2, ' ') + Text(S, "type");
    R[GUID] = Text(S, "guid");
    if (S.contains("ui_name")) {
      R[NAME] = Text(S, "ui_name");
    } else if (S.contains("depex")) {
      R[NAME] = Text(S, "depex");
    } else if (S.contains("image")) {
      const Json &X = S["image"];
      R[NAME] = X.contains("in_place_ok")
                    ? (X["in_place_ok"].get<bool>() ? "runs in place" : "does not run in place")
                    : "not checked";
    } else if (S.contains("te")) {
      R[NAME] = "TE header at " + Text(S["te"], "te_header_address");
    }
    R[SIZE] = Text(S, "size");
    R[PROBLEMS] = FirstProblem(S);
    Rows.push_back(R);
    if (S.contains("sections"))
      for (const Json &C : S["sections"]) Section(C, Depth + 1);
    if (S.contains("volumes"))
      for (const Json &V : S["volumes"]) Volume(V, Depth + 1);
  }

  void ImageSections(const Json &D, uint64_t Base) {
    for (const Json &S : D["sections"]) {
      Row R;
      R[OFFSET] = Text(S, "file_offset");
      uint64_t Rva = std::stoull(Text(S, "rva"), nullptr, 16);
      R[ADDRESS] = AddressText(Base + Rva);
      R[TYPE] = "  " + Text(S, "name");
      R[NAME] = Text(S, "flags");
      R[SIZE] = Text(S, "virtual_size");
      Rows.push_back(R);
    }
  }

  // The rows with the widths that fit Width: first the GUIDs shortened,
  // then the name column narrowed, then the problems cut.
  std::string Render(const TextStyle &S) const {
    if (Rows.empty()) return "";
    std::array<size_t, COLUMNS> W{};
    std::array<bool, COLUMNS> Used{};
    for (const Row &R : Rows) {
      for (size_t C = 0; C < COLUMNS; ++C) {
        W[C] = std::max(W[C], Columns(R[C]));
        Used[C] = Used[C] || !R[C].empty();
      }
    }
    for (size_t C = 0; C < COLUMNS; ++C) {
      if (Used[C]) W[C] = std::max(W[C], Columns(HEADINGS[C]));
    }
    auto Total = [&] {
      size_t T = 0;
      for (size_t C = 0; C < COLUMNS; ++C)
        if (Used[C]) T += W[C] + 2;
      return T - 2;
    };
    // Problems are listed in full after the table, so their column gives
    // way first, then the GUIDs (their first digits kept), then the names.
    auto Narrow = [&](Column C, size_t Narrowest) {
      if (Total() > S.Width && Used[C] && W[C] > Narrowest)
        W[C] = std::max(Narrowest, W[C] - std::min(W[C], Total() - S.Width));
    };
    Narrow(PROBLEMS, PROBLEMS_WIDE);
    bool ShortGuids = false;
    if (Total() > S.Width && Used[GUID] && W[GUID] > GUID_SHORT + Columns(Ellipsis(S))) {
      ShortGuids = true;
      W[GUID] = std::max(Columns(HEADINGS[GUID]), GUID_SHORT + Columns(Ellipsis(S)));
    }
    Narrow(NAME, NAME_NARROWEST);
    Narrow(PROBLEMS, PROBLEMS_NARROWEST);
    // Still too wide: a "!" after the state stands for the problems, the
    // types and names are cut further, and last each line is.
    bool Marks = false;
    if (Total() > S.Width && Used[PROBLEMS]) {
      Used[PROBLEMS] = false;
      Marks = true;
      Used[STATE] = true;
      W[STATE] = std::max(W[STATE], Columns(HEADINGS[STATE])) + 1;
    }
    Narrow(TYPE, TYPE_NARROWEST);
    Narrow(NAME, NAME_CUT);
    auto Line = [&](Row R) {
      if (Marks && !R[PROBLEMS].empty()) R[STATE] += "!";
      std::string Out;
      size_t Last = COLUMNS;
      while (Last > 0 && (!Used[Last - 1] || R[Last - 1].empty())) --Last;
      for (size_t C = 0; C < Last; ++C) {
        if (!Used[C]) continue;
        std::string T = R[C];
        if (C == GUID && ShortGuids && Columns(T) > GUID_SHORT)
          T = T.substr(0, GUID_SHORT) + Ellipsis(S);
        T = Cut(T, W[C], S);
        const size_t Pad = W[C] - Columns(T);
        const bool Right = C == SIZE;
        if (!Out.empty()) Out += "  ";
        Out += Right ? std::string(Pad, ' ') + T : T + (C + 1 < Last ? std::string(Pad, ' ') : "");
      }
      return Cut(Out, S.Width, S) + "\n";
    };
    Row Heading;
    for (size_t C = 0; C < COLUMNS; ++C) Heading[C] = HEADINGS[C];
    if (Marks) Heading[PROBLEMS].clear();
    std::string Out = Line(Heading);
    for (const Row &R : Rows) Out += Line(R);
    return Out;
  }
};

std::string Damage(const Json &D) {
  auto It = D.find("damage");
  if (It == D.end() || It->empty()) return "";
  std::string Out = fmt::format("\nDamage ({} error{}):\n", It->size(), It->size() == 1 ? "" : "s");
  for (const Json &P : *It) {
    std::string Where = "offset " + Text(P, "offset");
    if (P.contains("in")) Where += " in the " + Text(P, "in");
    // One line a problem, however long, so that each can be found with grep.
    Out += "  " + Where + ": " + Text(P, "problem") + "\n";
  }
  return Out;
}

}  // namespace

std::string CompactDescriptionText(const Json &D, const TextStyle &S) {
  const std::string Kind = Text(D, "kind");
  const std::string Path = Text(D, "path");
  Table T;
  std::string Head;
  if (Kind == "PE32" || Kind == "TE") {
    Head = fmt::format("{}: {} image, machine {}, image base {}, entry {}{}, {} relocations", Path,
                       Kind, Text(D, "machine"), Text(D, "image_base"), Text(D, "entry_address"),
                       Kind == "TE" ? ", TE header at " + Text(D, "te_header_address") : "",
                       D.value("relocations", 0));
    T.ImageSections(D, std::stoull(Text(D, "image_base"), nullptr, 16));
  } else if (Kind == "FFS") {
    Head = fmt::format("{}: FFS file", Path);
    T.File(D, 0);
  } else {
    Head = fmt::format("{}: {}, 0x{:X} bytes mapped at {} ({})", Path, Kind,
                       D.value("size", uint64_t(0)), Text(D, "mapped_at"), Text(D, "mapping"));
    if (D.contains("flash_descriptor")) {
      std::string Regions;
      for (const Json &R : D["flash_descriptor"]["regions"]) {
        if (!R.value("used", false)) continue;
        Regions += fmt::format("{}{} {}+0x{:X}", Regions.empty() ? "" : ", ", Text(R, "name"),
                               Text(R, "offset"), R.value("length", uint64_t(0)));
      }
      Head += "\nflash descriptor regions: " + Regions;
    }
    for (const Json &R : D["regions"]) {
      if (Text(R, "kind") == "volume") {
        T.Volume(R, 0);
      } else {
        Row G;
        Place(G, R);
        G[TYPE] = "gap";
        G[NAME] = Text(R, "contents");
        G[SIZE] = Text(R, "length");
        G[PROBLEMS] = FirstProblem(R);
        T.Rows.push_back(G);
      }
    }
  }
  std::string Out;
  std::istringstream Lines(Head);
  for (std::string Line; std::getline(Lines, Line);) Out += Wrapped(Line, S.Width, 0);
  Out += T.Render(S);
  Out += Damage(D);
  return Out;
}

}  // namespace pulsetrail
