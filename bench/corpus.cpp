// The generator of debug messages and the fixed sets (see corpus.h). Every
// message is drawn with the engine's own dialect in mind (flags, widths,
// precisions and '*' wherever the engine takes them, values of 8 to 64
// bits, short and long strings, 1- and 2-byte formats) and translated for
// the peers so that they print the very same text; the one thing a
// translation may do besides is resolve what printf cannot spell (the
// engine's minimum for a string's precision, its GUID, time and status
// texts, thousands separators for glibc) into plain printf of the same
// output. A few engine forms have no printf spelling at all and are not
// drawn: a sign or space on hexadecimal or on "%u" (the engine prints it,
// printf does not), and "%c" of 0 (one space in the engine).
#include "bench/corpus.h"

#include <cstdio>

namespace bench {

const char *const CATEGORIES[7] = {"numbers", "64-bit",    "strings", "literal",
                                   "status",  "guid/time", "mixed"};

CallArg CallArg::Text(const std::string &S) {
  std::vector<uint8_t> B(S.begin(), S.end());
  B.push_back(0);
  return Pointer(std::move(B));
}

namespace {

constexpr uint32_t FORMAT_2BYTE = 0x0100;

// splitmix64: the same stream on every build.
struct Rng {
  uint64_t State;
  uint64_t Next() {
    uint64_t Z = (State += 0x9E3779B97F4A7C15ull);
    Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ull;
    Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBull;
    return Z ^ (Z >> 31);
  }
  uint32_t Below(uint32_t N) { return uint32_t(Next() % N); }
  int32_t Range(int32_t Low, int32_t High) {
    return Low + int32_t(Below(uint32_t(High - Low + 1)));
  }
  bool Chance(uint32_t Percent) { return Below(100) < Percent; }
  // An index drawn by weights.
  template <size_t N>
  size_t Pick(const uint32_t (&Weights)[N]) {
    uint32_t Sum = 0;
    for (uint32_t W : Weights) Sum += W;
    uint32_t Draw = Below(Sum);
    for (size_t I = 0; I < N; ++I) {
      if (Draw < Weights[I]) return I;
      Draw -= Weights[I];
    }
    return N - 1;
  }
};

std::string Printf(const char *Format, unsigned long long A = 0, unsigned long long B = 0) {
  char Text[64];
  std::snprintf(Text, sizeof Text, Format, A, B);
  return Text;
}

std::string Spaces(int32_t N) { return N > 0 ? std::string(size_t(N), ' ') : std::string(); }

// A width or precision of a directive: absent, a number in the format, or
// taken from the arguments by '*'.
struct Field {
  bool Set = false;
  bool Star = false;
  int32_t Value = 0;
  std::string EngineText() const { return Star ? "*" : std::to_string(Value); }
};

// One message being built: the engine's format and arguments and the two
// peers' calls, side by side, and a bound on the text's length.
struct Builder {
  std::string Engine;
  std::vector<bool> EngineLiteral;  // which engine characters are literal text
  std::vector<CallArg> EngineArgs;
  PeerCall Stb, C;
  uint32_t Bound = 0;

  void EngineText(const std::string &T, bool Literal) {
    Engine += T;
    EngineLiteral.insert(EngineLiteral.end(), T.size(), Literal);
  }
  // Literal text (no '%', no line-end characters) in all three.
  void Literal(const std::string &T) {
    EngineText(T, true);
    Peers(T);
    Bound += uint32_t(T.size());
  }
  void Peers(const std::string &T) {
    Stb.Format += T;
    C.Format += T;
  }
  void PeerArg(const CallArg &A) {
    Stb.Args.push_back(A);
    C.Args.push_back(A);
  }
  // A line end as the format may write it; the engine prints "\r\n" for
  // every form but a lone carriage return.
  void LineEnd(const char *Form) {
    EngineText(Form, false);
    Peers(std::string(Form) == "\r" ? "\r" : "\r\n");
    Bound += 2;
  }
  void EngineStar(const Field &F) {
    if (F.Star) EngineArgs.push_back(CallArg::Word(uint32_t(F.Value)));
  }
};

// A text the engine shows as a string field (a string, a status name, a
// GUID or time text cut by a precision): the peers get "%s" with the same
// output. The engine shows a text cut to a given precision right-aligned
// within it; printf has no such minimum, so a shorter text gets the
// difference as a wider field or as literal spaces.
void PeerTextField(Builder &B, const std::string &T, bool Left, const Field &W, const Field &P) {
  int32_t Width = W.Set && W.Value > 0 ? W.Value : 0;
  std::string Justify = Left ? "-" : "";
  std::string WidthText;
  std::vector<CallArg> Star;
  if (W.Set && W.Star) {
    WidthText = "*";
    Star.push_back(CallArg::Word(uint32_t(Width)));
  } else if (Width > 0) {
    WidthText = std::to_string(Width);
  }
  bool Precision = P.Set && P.Value >= 0;
  int32_t Length = int32_t(T.size());
  if (!Precision || Length >= P.Value) {
    std::string PrecisionText;
    if (Precision) {
      PrecisionText = P.Star ? ".*" : "." + std::to_string(P.Value);
      if (P.Star) Star.push_back(CallArg::Word(uint32_t(P.Value)));
    }
    B.Peers("%" + Justify + WidthText + PrecisionText + "s");
    for (const CallArg &A : Star) B.PeerArg(A);
  } else if (!Left) {
    int32_t Field = Width > P.Value ? Width : P.Value;
    B.Peers("%" + std::to_string(Field) + "s");
  } else {
    int32_t Lead = P.Value - Length;
    B.Peers(Spaces(Lead));
    B.Peers(Width > P.Value ? "%-" + std::to_string(Width - Lead) + "s" : "%s");
  }
  B.PeerArg(CallArg::Text(T));
  int32_t Shown = Precision ? P.Value : Length;
  B.Bound += uint32_t(Width > Shown ? Width : Shown);
}

// A fixed text whose peers' form is a printf format of its own (a GUID,
// a time, a nameless status): a width becomes literal spaces around it.
void PeerPadded(Builder &B, const std::string &T, bool Left, const Field &W,
                const std::string &Format, const std::vector<CallArg> &Args) {
  int32_t Pad = W.Set ? W.Value - int32_t(T.size()) : 0;
  if (!Left) B.Peers(Spaces(Pad));
  B.Peers(Format);
  for (const CallArg &A : Args) B.PeerArg(A);
  if (Left) B.Peers(Spaces(Pad));
  B.Bound += uint32_t(Pad > 0 ? W.Value : int32_t(T.size()));
}

Field DrawField(Rng &R, uint32_t Percent, int32_t Low, int32_t High, uint32_t StarPercent,
                uint32_t NegativePercent) {
  Field F;
  if (!R.Chance(Percent)) return F;
  F.Set = true;
  F.Value = R.Range(Low, High);
  if (R.Chance(StarPercent)) {
    F.Star = true;
    if (R.Chance(NegativePercent)) F.Value = -R.Range(1, 9);
  }
  return F;
}

// The flag characters in a random order, then width, precision and size.
std::string EngineDirective(Rng &R, std::string Flags, const Field &W, const Field &P,
                            const std::string &Size, char Conversion) {
  for (size_t I = Flags.size(); I > 1; --I) std::swap(Flags[I - 1], Flags[R.Below(uint32_t(I))]);
  std::string D = "%" + Flags;
  if (W.Set) D += W.EngineText();
  if (P.Set) D += "." + P.EngineText();
  return D + Size + Conversion;
}

// A value of about Bits bits: its length drawn within the class, sometimes
// a small one.
uint64_t DrawMagnitude(Rng &R, uint32_t Bits) {
  if (R.Chance(8)) return R.Below(10);
  uint32_t Low = Bits <= 8 ? 1 : Bits / 2 + 1;
  uint32_t Length = uint32_t(R.Range(int32_t(Low), int32_t(Bits)));
  return R.Next() >> (64 - Length);
}

std::string Decimal(uint64_t V) { return std::to_string(V); }

void NumberDirective(Rng &R, Builder &B, char Conversion, bool Long) {
  bool Decimal10 = Conversion == 'd' || Conversion == 'u';
  bool Left = R.Chance(15);
  bool Zero = R.Chance(30);
  bool Plus = Decimal10 && R.Chance(12);  // printed for 'd', dropped by 'u' in both
  bool Space = Conversion == 'd' && R.Chance(8);
  bool Group = R.Chance(Decimal10 ? 14 : 2);  // ignored for hexadecimal
  Field W = DrawField(R, 55, 1, 20, 15, 10);
  Field P = DrawField(R, 15, 0, 12, 20, 15);
  std::string Flags;
  if (Left) Flags += '-';
  if (Zero) Flags += '0';
  if (Plus) Flags += '+';
  if (Space) Flags += ' ';
  if (Group) Flags += ',';
  // 'p' takes 4 bytes whatever its size letter.
  bool Wide = Long && Conversion != 'p';
  std::string Size = Long || (Conversion == 'p' && R.Chance(5)) ? (R.Chance(10) ? "L" : "l") : "";
  B.EngineText(EngineDirective(R, Flags, W, P, Size, Conversion), false);

  static const uint32_t CLASSES32[] = {40, 30, 30};
  static const uint32_t CLASSES64[] = {15, 15, 25, 45};
  static const uint32_t BITS[] = {8, 16, 32, 64};
  uint32_t Bits = BITS[Wide ? R.Pick(CLASSES64) : R.Pick(CLASSES32)];
  uint64_t Magnitude = DrawMagnitude(R, Bits);
  bool Negative = Conversion == 'd' && R.Chance(30);
  uint64_t Value;
  if (Wide) {
    Value = Negative ? 0 - (Magnitude >> 1) : Magnitude;
  } else {
    uint32_t V32 = uint32_t(Magnitude);
    if (Negative) V32 = 0u - (V32 >> 1);
    Value = V32;
  }
  B.EngineStar(W);
  B.EngineStar(P);
  B.EngineArgs.push_back(Wide ? CallArg::Quad(Value) : CallArg::Word(uint32_t(Value)));
  CallArg ValueArg = Wide ? CallArg::Quad(Value) : CallArg::Word(uint32_t(Value));
  int32_t Width = W.Set && W.Value > 0 ? W.Value : 0;
  std::string PeerSize = Wide ? "ll" : "";

  if (Group && Decimal10) {
    // The engine ignores zero fill and precision here; the sign and the
    // width stay.
    bool Signed = Conversion == 'd';
    uint64_t V = Wide ? Value : Signed ? uint64_t(int64_t(int32_t(uint32_t(Value)))) : Value;
    bool IsNegative = Signed && int64_t(V) < 0;
    std::string Digits = Decimal(IsNegative ? 0 - V : V);
    std::string Sign = IsNegative ? "-" : (Plus && Signed) ? "+" : (Space && Signed) ? " " : "";
    size_t Lead = Digits.size() % 3 == 0 ? 3 : Digits.size() % 3;
    std::string Grouped = Digits.substr(0, Lead);
    std::string CFormat = Sign + "%u";
    std::vector<CallArg> Groups = {CallArg::Word(uint32_t(std::stoul(Digits.substr(0, Lead))))};
    for (size_t At = Lead; At < Digits.size(); At += 3) {
      Grouped += "," + Digits.substr(At, 3);
      CFormat += ",%03u";
      Groups.push_back(CallArg::Word(uint32_t(std::stoul(Digits.substr(At, 3)))));
    }
    std::string Text = Sign + Grouped;
    std::string StbFlags = std::string("'") + (Left ? "-" : "") + (Plus && Signed ? "+" : "") +
                           (Space && Signed && !Plus ? " " : "");
    std::string StbWidth = W.Set && W.Star ? "*" : Width > 0 ? std::to_string(Width) : "";
    B.Stb.Format += "%" + StbFlags + StbWidth + PeerSize + Conversion;
    if (W.Set && W.Star) B.Stb.Args.push_back(CallArg::Word(uint32_t(Width)));
    B.Stb.Args.push_back(ValueArg);
    int32_t Pad = Width - int32_t(Text.size());
    B.C.Format += (Left ? "" : Spaces(Pad)) + CFormat + (Left ? Spaces(Pad) : "");
    B.C.Args.insert(B.C.Args.end(), Groups.begin(), Groups.end());
    B.Bound += uint32_t(Pad > 0 ? Width : int32_t(Text.size()));
    return;
  }
  // '0' last and only where it fills (no '-', no precision): stb_sprintf
  // ends its flags at a '0' and fills with zeros despite a precision.
  std::string PeerFlags;
  if (Left) PeerFlags += '-';
  if (Plus && Conversion == 'd') PeerFlags += '+';
  if (Space && !(Plus && Conversion == 'd')) PeerFlags += ' ';  // '+' wins, as in the engine
  if ((Zero || Conversion == 'X' || Conversion == 'p') && !Left && !(P.Set && P.Value >= 0)) {
    PeerFlags += '0';
  }
  std::string D = "%" + PeerFlags;
  std::vector<CallArg> Star;
  if (W.Set && W.Star) {
    D += "*";
    Star.push_back(CallArg::Word(uint32_t(Width)));
  } else if (W.Set) {
    D += std::to_string(W.Value);
  }
  if (P.Set && P.Star) {
    D += ".*";
    Star.push_back(CallArg::Word(uint32_t(P.Value)));
  } else if (P.Set) {
    D += "." + std::to_string(P.Value);
  }
  D += PeerSize + (Decimal10 ? Conversion : 'X');
  B.C.Format += D;
  B.C.Args.insert(B.C.Args.end(), Star.begin(), Star.end());
  B.C.Args.push_back(ValueArg);
  if (P.Set && P.Value == 0 && uint32_t(Value) == 0 && (Value >> 32) == 0) {
    // No digit at all: stb_sprintf prints a "0" here, so it gets the sign
    // alone as a string in the field.
    std::string Sign = Plus && Conversion == 'd' ? "+" : Space ? " " : "";
    B.Stb.Format +=
        std::string("%") + (Left ? "-" : "") + (Width > 0 ? std::to_string(Width) : "") + "s";
    B.Stb.Args.push_back(CallArg::Text(Sign));
  } else {
    B.Stb.Format += D;
    B.Stb.Args.insert(B.Stb.Args.end(), Star.begin(), Star.end());
    B.Stb.Args.push_back(ValueArg);
  }
  int32_t Digits = (Wide ? 20 : 10) + 1;
  int32_t Precision = P.Set ? P.Value + 1 : 0;
  int32_t Longest = Digits > Precision ? Digits : Precision;
  B.Bound += uint32_t(Width > Longest ? Width : Longest);
}

const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-. ";

std::string DrawName(Rng &R, int32_t Low, int32_t High) {
  std::string S;
  int32_t Length = R.Range(Low, High);
  for (int32_t I = 0; I < Length; ++I) S += ALPHABET[R.Below(sizeof(ALPHABET) - 1)];
  return S;
}

void StringDirective(Rng &R, Builder &B, bool Wide) {
  bool Left = R.Chance(30);
  std::string Flags = Left ? "-" : "";
  if (R.Chance(4)) Flags += '0';  // zero fill means nothing to text
  Field W = DrawField(R, 40, 1, 30, 20, 5);
  Field P = DrawField(R, 30, 0, 20, 20, 10);
  char Conversion = Wide ? (R.Chance(50) ? 's' : 'S') : 'a';
  B.EngineText(EngineDirective(R, Flags, W, P, R.Chance(3) ? "l" : "", Conversion), false);
  B.EngineStar(W);
  B.EngineStar(P);
  std::string Text;
  if (R.Chance(3)) {
    B.EngineArgs.push_back(CallArg::Null());
    Text = "<null string>";
  } else {
    Text = R.Chance(60) ? DrawName(R, 0, 8) : DrawName(R, 12, 60);
    std::vector<uint8_t> Bytes;
    for (char Ch : Text) {
      Bytes.push_back(uint8_t(Ch));
      // A 2-byte character keeps its low byte in 1-byte output.
      if (Wide) Bytes.push_back(R.Chance(10) ? uint8_t(R.Range(1, 255)) : 0);
    }
    Bytes.push_back(0);
    if (Wide) Bytes.push_back(0);
    B.EngineArgs.push_back(CallArg::Pointer(Bytes));
  }
  PeerTextField(B, Text, Left, W, P);
}

void CharDirective(Rng &R, Builder &B) {
  bool Left = R.Chance(20);
  Field W = DrawField(R, 25, 1, 8, 20, 0);
  B.EngineText(EngineDirective(R, Left ? "-" : "", W, Field{}, "", 'c'), false);
  uint32_t Value = uint32_t(R.Range(0x21, 0x7E));
  if (R.Chance(15)) Value |= uint32_t(R.Range(1, 255)) << 8;  // 1-byte output keeps the low byte
  B.EngineStar(W);
  B.EngineArgs.push_back(CallArg::Word(Value));
  std::string D = std::string("%") + (Left ? "-" : "");
  if (W.Set) D += W.Star ? "*" : std::to_string(W.Value);
  B.Peers(D + "c");
  if (W.Set && W.Star) B.PeerArg(CallArg::Word(uint32_t(W.Value)));
  B.PeerArg(CallArg::Word(Value));
  B.Bound += uint32_t(W.Set && W.Value > 1 ? W.Value : 1);
}

const char *const SUCCESS_NAMES[6] = {"Success",
                                      "Warning Unknown Glyph",
                                      "Warning Delete Failure",
                                      "Warning Write Failure",
                                      "Warning Buffer Too Small",
                                      "Warning Stale Data"};
const char *const ERROR_NAMES[33] = {
    "Load Error",           "Invalid Parameter",  "Unsupported",
    "Bad Buffer Size",      "Buffer Too Small",   "Not Ready",
    "Device Error",         "Write Protected",    "Out of Resources",
    "Volume Corrupt",       "Volume Full",        "No Media",
    "Media changed",        "Not Found",          "Access Denied",
    "No Response",          "No mapping",         "Time out",
    "Not started",          "Already started",    "Aborted",
    "ICMP Error",           "TFTP Error",         "Protocol Error",
    "Incompatible Version", "Security Violation", "CRC Error",
    "End of Media",         "Reserved (29)",      "Reserved (30)",
    "End of File",          "Invalid Language",   "Compromised Data"};

// Field options for the fixed-form texts: a width now and then, rarely a
// precision.
void DrawTextFields(Rng &R, bool *Left, Field *W, Field *P, int32_t WidthLow, int32_t WidthHigh) {
  *Left = R.Chance(40);
  *W = DrawField(R, 12, WidthLow, WidthHigh, 10, 0);
  *P = DrawField(R, 4, 1, 20, 0, 0);
}

std::string TextFlags(bool Left) { return Left ? "-" : ""; }

void StatusDirective(Rng &R, Builder &B) {
  static const uint32_t KINDS[] = {35, 45, 20};
  uint32_t Status;
  std::string Name;
  size_t Kind = R.Pick(KINDS);
  if (Kind == 0) {
    uint32_t Index = R.Chance(40) ? 0 : R.Below(6);
    Status = Index;
    Name = SUCCESS_NAMES[Index];
  } else if (Kind == 1) {
    uint32_t Code = uint32_t(R.Range(1, 33));
    Status = 0x80000000u | Code;
    Name = ERROR_NAMES[Code - 1];
  } else {
    Status = R.Chance(50) ? uint32_t(R.Range(6, 0x7FFFFFFF))
                          : 0x80000000u | (R.Chance(20) ? 0 : uint32_t(R.Range(34, 0x7FFFFFFF)));
  }
  bool Left;
  Field W, P;
  DrawTextFields(R, &Left, &W, &P, 1, 30);
  B.EngineText(EngineDirective(R, TextFlags(Left), W, P, "", 'r'), false);
  B.EngineStar(W);
  B.EngineArgs.push_back(CallArg::Word(Status));
  if (!Name.empty() || P.Set) {
    PeerTextField(B, Name.empty() ? Printf("%08llX", Status) : Name, Left, W, P);
  } else {
    // The engine's own "%08X" for a status without a name; a '*' width
    // becomes spaces here, so its argument is not passed.
    PeerPadded(B, Printf("%08llX", Status), Left, W, "%08X", {CallArg::Word(Status)});
  }
}

void GuidDirective(Rng &R, Builder &B) {
  bool Left;
  Field W, P;
  DrawTextFields(R, &Left, &W, &P, 30, 44);
  B.EngineText(EngineDirective(R, TextFlags(Left), W, P, "", 'g'), false);
  B.EngineStar(W);
  if (R.Chance(3)) {
    B.EngineArgs.push_back(CallArg::Null());
    PeerTextField(B, "<null guid>", Left, W, P);
    return;
  }
  std::vector<uint8_t> Guid(16);
  for (uint8_t &Byte : Guid) Byte = uint8_t(R.Below(256));
  B.EngineArgs.push_back(CallArg::Pointer(Guid));
  uint32_t Data1 = Guid[0] | Guid[1] << 8 | Guid[2] << 16 | uint32_t(Guid[3]) << 24;
  uint32_t Data2 = Guid[4] | Guid[5] << 8;
  uint32_t Data3 = Guid[6] | Guid[7] << 8;
  std::vector<CallArg> Args = {CallArg::Word(Data1), CallArg::Word(Data2), CallArg::Word(Data3)};
  std::string Text = Printf("%08llX-%04llX-", Data1, Data2) + Printf("%04llX-", Data3);
  for (int I = 8; I < 16; ++I) {
    Args.push_back(CallArg::Word(Guid[size_t(I)]));
    Text += Printf("%02llX", Guid[size_t(I)]) + (I == 9 ? "-" : "");
  }
  if (P.Set) {
    PeerTextField(B, Text, Left, W, P);
  } else {
    PeerPadded(B, Text, Left, W, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Args);
  }
}

void TimeDirective(Rng &R, Builder &B) {
  bool Left;
  Field W, P;
  DrawTextFields(R, &Left, &W, &P, 10, 30);
  B.EngineText(EngineDirective(R, TextFlags(Left), W, P, "", 't'), false);
  B.EngineStar(W);
  if (R.Chance(3)) {
    B.EngineArgs.push_back(CallArg::Null());
    PeerTextField(B, "<null time>", Left, W, P);
    return;
  }
  // Calendar values mostly, now and then out of range or of other lengths.
  uint32_t Year = R.Chance(5) ? R.Below(65536) : uint32_t(R.Range(1990, 2099));
  uint32_t Month = R.Chance(5) ? R.Below(256) : uint32_t(R.Range(1, 12));
  uint32_t Day = R.Chance(5) ? R.Below(256) : uint32_t(R.Range(1, 31));
  uint32_t Hour = R.Chance(5) ? R.Below(256) : uint32_t(R.Range(0, 23));
  uint32_t Minute = R.Chance(5) ? R.Below(256) : uint32_t(R.Range(0, 59));
  std::vector<uint8_t> Time(16);
  for (uint8_t &Byte : Time) Byte = uint8_t(R.Below(256));  // the fields nothing reads
  Time[0] = uint8_t(Year);
  Time[1] = uint8_t(Year >> 8);
  Time[2] = uint8_t(Month);
  Time[3] = uint8_t(Day);
  Time[4] = uint8_t(Hour);
  Time[5] = uint8_t(Minute);
  B.EngineArgs.push_back(CallArg::Pointer(Time));
  std::string Text = Printf("%02llu/%02llu/", Month, Day) + Printf("%04llu  %02llu:", Year, Hour) +
                     Printf("%02llu", Minute);
  if (P.Set) {
    PeerTextField(B, Text, Left, W, P);
  } else {
    PeerPadded(B, Text, Left, W, "%02u/%02u/%04u  %02u:%02u",
               {CallArg::Word(Month), CallArg::Word(Day), CallArg::Word(Year), CallArg::Word(Hour),
                CallArg::Word(Minute)});
  }
}

const char *const WORDS[] = {
    "PeiCore", "PlatformPei", "MemoryInit", "CpuMpPei", "S3Resume", "SmbusPei",  "PcdPeim",
    "HOB",     "PPI",         "FvMain",     "SecCore",  "ENTRY",    "EXIT",      "Install",
    "Locate",  "Notify",      "base",       "size",     "length",   "pages",     "bytes",
    "at",      "to",          "from",       "status",   "failed",   "done",      "ok",
    "channel", "rank",        "DIMM",       "SPD",      "MTRR",     "TSC",       "CAR",
    "stack",   "heap",        "top",        "BAR",      "MMIO",     "port",      "slot",
    "bus",     "dev",         "fn",         "value",    "mask",     "Signature", "Revision",
    "Boot",    "mode",        "resume",     "Reset",    "PD",       "delay",     "us",
    "MHz",     "KiB",         "MiB",        "0x",       "v2",       "retry",     "of"};
const char *const SEPARATORS[] = {" ",  " ",  " ",  ": ", ", ",   " = ", "=",
                                  " [", "] ", " (", ") ", " -> ", "/",   "."};

// A run of literal text of Low to High words.
std::string DrawRun(Rng &R, int32_t Low, int32_t High) {
  std::string S;
  int32_t Words = R.Range(Low, High);
  for (int32_t I = 0; I < Words; ++I) {
    if (I > 0) S += SEPARATORS[R.Below(sizeof(SEPARATORS) / sizeof(SEPARATORS[0]))];
    S += WORDS[R.Below(sizeof(WORDS) / sizeof(WORDS[0]))];
  }
  // Mostly a separator before the directive that follows.
  if (!S.empty() && R.Chance(70)) S += R.Chance(50) ? " " : "=";
  return S;
}

void EndMessage(Rng &R, Builder &B) {
  static const uint32_t ENDS[] = {85, 5, 3, 7};
  static const char *const FORMS[] = {"\n", "\r\n", "\n\r", ""};
  const char *Form = FORMS[R.Pick(ENDS)];
  if (*Form != 0) B.LineEnd(Form);
}

enum Directive { NUMBER32, NUMBER64, STRING8, STRING16, CHAR, STATUS, GUID, TIME, PERCENT };

void AddDirective(Rng &R, Builder &B, Directive D) {
  static const char CONVERSIONS32[] = {'d', 'u', 'x', 'X', 'p'};
  static const uint32_t WEIGHTS32[] = {30, 25, 25, 15, 5};
  static const char CONVERSIONS64[] = {'d', 'u', 'x', 'X'};
  static const uint32_t WEIGHTS64[] = {25, 20, 40, 15};
  switch (D) {
    case NUMBER32: NumberDirective(R, B, CONVERSIONS32[R.Pick(WEIGHTS32)], false); break;
    case NUMBER64: NumberDirective(R, B, CONVERSIONS64[R.Pick(WEIGHTS64)], true); break;
    case STRING8: StringDirective(R, B, false); break;
    case STRING16: StringDirective(R, B, true); break;
    case CHAR: CharDirective(R, B); break;
    case STATUS: StatusDirective(R, B); break;
    case GUID: GuidDirective(R, B); break;
    case TIME: TimeDirective(R, B); break;
    case PERCENT:
      B.EngineText("%%", false);
      B.Peers("%%");
      B.Bound += 1;
      break;
  }
}

Builder DrawMessage(Rng &R, uint32_t Category) {
  Builder B;
  if (Category == 3) {
    // Literal text alone: from a few characters to a long line, now and
    // then over several lines.
    int32_t Lines = R.Chance(15) ? R.Range(2, 3) : 1;
    for (int32_t L = 0; L < Lines; ++L) {
      if (L > 0) B.LineEnd(R.Chance(80) ? "\n" : "\r\n");
      B.Literal(R.Chance(30) ? DrawRun(R, 1, 2) : DrawRun(R, 2, 14));
    }
    EndMessage(R, B);
    return B;
  }
  std::vector<Directive> Ds;
  switch (Category) {
    case 0: Ds.assign(size_t(R.Range(1, 12)), NUMBER32); break;
    case 1: Ds.assign(size_t(R.Range(1, 5)), NUMBER64); break;
    case 2: {
      static const uint32_t KINDS[] = {55, 25, 20};
      static const Directive PICK[] = {STRING8, STRING16, CHAR};
      for (int32_t I = R.Range(1, 5); I > 0; --I) Ds.push_back(PICK[R.Pick(KINDS)]);
      break;
    }
    case 4:
      if (R.Chance(50)) Ds.push_back(STRING8);
      Ds.insert(Ds.end(), size_t(R.Range(1, 2)), STATUS);
      break;
    case 5:
      if (R.Chance(40)) Ds.push_back(STRING8);
      for (int32_t I = R.Range(1, 2); I > 0; --I) Ds.push_back(R.Chance(50) ? GUID : TIME);
      break;
    default: {
      static const uint32_t KINDS[] = {35, 15, 15, 5, 5, 10, 5, 5, 5};
      for (int32_t I = R.Range(3, 10); I > 0; --I) Ds.push_back(Directive(R.Pick(KINDS)));
      break;
    }
  }
  B.Literal(DrawRun(R, 0, 4));
  for (Directive D : Ds) {
    AddDirective(R, B, D);
    if (R.Chance(4)) B.LineEnd("\n");
    B.Literal(R.Chance(15) ? "" : DrawRun(R, 1, 4));
  }
  EndMessage(R, B);
  return B;
}

std::vector<uint8_t> FormatBytes(const Builder &B, bool TwoByte, Rng *R) {
  std::vector<uint8_t> Bytes;
  for (size_t I = 0; I < B.Engine.size(); ++I) {
    Bytes.push_back(uint8_t(B.Engine[I]));
    // A literal character of a 2-byte format keeps its low byte in 1-byte
    // output, whatever its high byte.
    if (TwoByte)
      Bytes.push_back(B.EngineLiteral[I] && R->Chance(5) ? uint8_t(R->Range(1, 255)) : 0);
  }
  Bytes.push_back(0);
  if (TwoByte) Bytes.push_back(0);
  return Bytes;
}

CorpusMessage Finish(const Builder &B, const std::string &Set, const std::string &Name,
                     const std::string &Category, bool TwoByte, Rng *R) {
  CorpusMessage M;
  M.Set = Set;
  M.Name = Name;
  M.Category = Category;
  M.EngineFormat = FormatBytes(B, TwoByte, R);
  M.ModeFlags = TwoByte ? FORMAT_2BYTE : 0;
  M.EngineArgs = B.EngineArgs;
  M.Stb = B.Stb;
  M.C = B.C;
  return M;
}

}  // namespace

std::vector<CorpusMessage> GenerateMessages(uint64_t Seed, uint32_t Count) {
  Rng R{Seed};
  std::vector<CorpusMessage> Out;
  for (uint32_t I = 0; I < Count; ++I) {
    uint32_t Category = I % 7;
    Builder B = DrawMessage(R, Category);
    while (B.Bound > CORPUS_MAX_TEXT) B = DrawMessage(R, Category);
    bool TwoByte = R.Chance(10);
    Out.push_back(Finish(B, "generated", std::to_string(I), CATEGORIES[Category], TwoByte, &R));
  }
  return Out;
}

std::string PrintableFormat(const CorpusMessage &M) {
  std::string S;
  size_t Step = (M.ModeFlags & FORMAT_2BYTE) != 0 ? 2 : 1;
  for (size_t I = 0; I + Step <= M.EngineFormat.size(); I += Step) {
    uint32_t Ch = M.EngineFormat[I] | (Step == 2 ? M.EngineFormat[I + 1] << 8 : 0);
    if (Ch == 0) break;
    if (Ch == '\n') {
      S += "\\n";
    } else if (Ch == '\r') {
      S += "\\r";
    } else if (Ch >= 0x20 && Ch < 0x7F) {
      S += char(Ch);
    } else {
      S += Printf("\\u%04llX", Ch);
    }
  }
  return S;
}

}  // namespace bench
