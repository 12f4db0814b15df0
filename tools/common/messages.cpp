// The message table and the capture that every caller of the library above it goes through.
#include "messages.hpp"

#include "kestIO.h"

#include <cstdio>
#include <mutex>

namespace kestio {
namespace {

// Turns the library's message lines into plain English and collects them per thread. The library
// calls onMessage, which offers the line to Capture::keep; that translates it through plainReason
// and stores it in the innermost capture of the calling thread, and only without one is the line
// printed to the error stream. Translation searches kReasons for a pattern that fits the line and
// carries its integers into the English words. Captures form a stack through gCurrent and outer_.
// Nothing reaches them from the library until captureLibraryMessages has installed the handler.
struct Reason {
  std::string_view line;   // the library's line without its line feed; %d stands for an integer
  std::string_view words;  // plain English; each %d takes the line's next integer
};

constexpr char kNoMemory[] = "not enough memory";

// Every line the library can say, as it says it (the blanks and doubled apostrophes included).
constexpr Reason kReasons[] = {
    // Opening
    {"KestOpen: consigne vide", "no opening parameters were given"},
    {"Erreur d''allocation de la structure kest", kNoMemory},
    {"Erreur d''allocation de la structure kp->consign", kNoMemory},
    {"Erreur d''allocation de la structure ana_db", kNoMemory},
    {"KestOpen: mode d''ouverture inconnu", "the opening mode is neither reading nor writing"},
    {"SGiveFullHandler: le module d'ouverture kest                        ne peut allouer de "
     "memoire",
     "not enough memory for the file names"},
    {"SGiveFullHandler: fichier .kinfo trop court pour les dimensions de l'en-tete",
     "the info file holds fewer planes or frames than the header gives"},
    {"KestOpen: fichier .kimg trop court pour les extremes d'un plan",
     "the image file ends before a plane whose extremes are needed"},
    {"SGiveFullHandler: dimension de l'image hors des limites de l'en-tete (0 a 32767)",
     "a dimension of the image is beyond the header's 0 to 32767"},
    // Opening parameters
    {"KestConsigne: parametre inconnu %d", "opening parameter %d is not one the library knows"},
    {"KestConsigne: consigne erronee",
     "the opening parameters were not given as the library "
     "takes them"},
    {"TestSize: parametre de dimension de l'image nul", "a dimension of the image is 0"},
    {"TestType: decalage bit a bit nul", "the image type's bit shift is 0"},
    {"KestConsigne: mode d'ouverture invalide", "the opening mode is neither reading nor writing"},
    // The info file
    {"Calibration not active",
     "the calibration unit code is beyond 3: the planes' factors and offsets were not written"},
    {"FillStructSData : could not fstat() .kinfo file", "the info file cannot be sized"},
    {"FillStructSData : fichier .kinfo invalide", "not an info file"},
    {"FillStructSData : fichier .kinfo tronque", "the info file is cut short"},
    {"FillStructSData : ligne illisible dans le fichier .kinfo",
     "a line of the info file cannot be read"},
    {"FillStructSData : ligne trop longue dans le fichier .kinfo",
     "a line of the info file is too long"},
    {"FillStructSData : memoire insuffisante pour le fichier .kinfo",
     "not enough memory for the info file"},
    {"SDataMalloc malloc : struct S_DATA not allocated", "not enough memory for the info record"},
    {"Byte order : machine inconnue ...", "the machine's byte order is unknown"},
    // Buffers
    {"KestAlloc: unknown KESTim type", "the image type is not one the library knows"},
    {"KestAlloc: Can't malloc", kNoMemory},
    // Reading
    {"KestRead: structure kest vide", "no open file set was given"},
    {"KestRead: buffer de donnees vide", "no buffer was given for the values"},
    {"KestRead: plan ou trame hors de l'image", "the plane or frame is outside the image"},
    {"KestRead: bitpix %d non supporte",
     "the header's %d-bit pixels are not ones the library "
     "reads"},
    {"KestRead: positionnement impossible dans le fichier image",
     "the image file cannot be positioned at the plane"},
    {"KestRead: Erreur d'allocation du buffer intermediaire", "not enough memory to read a plane"},
    {"KestRead: mode de lecture non repertorie", "the image type is not one the library reads"},
    {"KestRead: nombre de valeurs lues erronees %d %d",
     "the image file ends before the plane (%d values wanted, %d read)"},
    {"libkestio : kestread :  Normalizing out of rounding error range.",
     "values beyond the image's common scale were clamped to it"},
    // Writing and closing
    {"KestWrite: Erreur d'allocation du buffer intermediaire",
     "not enough memory to write a "
     "plane"},
    {"KestWrite: mode d'ecriture non repertorie", "the image type is not one the library writes"},
    {"KestWrite: nombre de valeurs ecrites erronees", "the image file could not be written"},
    {"libiokest : KestWrite :  Normalizing out of rounding error range.",
     "values beyond the 16-bit range of their plane's scale were clamped to it"},
    {"KestWrite: structure kest vide", "no open file set was given"},
    {"KestWrite: buffer de donnees vide", "no values were given to write"},
    {"KestWrite: image ouverte en lecture", "the file set is open for reading, not writing"},
    {"KestWrite: plan ou trame hors de l'image", "the plane or frame is outside the image"},
    {"KestWrite: decalage bit a bit hors limites", "the image type's bit shift is out of range"},
    {"KestWrite: positionnement impossible dans le fichier image",
     "the image file cannot be positioned at the plane"},
    {"KestClose: ecriture du fichier .kimg incomplete",
     "the image file could not be written whole"},
    {"KestClose: ecriture du fichier .khdr incomplete",
     "the header file could not be written whole"},
    {"KestClose: ecriture du fichier .kinfo incomplete",
     "the info file could not be written whole"},
};

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `line` is `pattern` with each %d an integer; the integers go to `numbers`.
bool matches(std::string_view pattern, std::string_view line, std::vector<std::string>& numbers) {
  pattern = trimmed(pattern);
  line = trimmed(line);
  // Position in line; it runs apart from i because a number may take more or fewer characters than
  // the two of %d.
  std::size_t at = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.substr(i, 2) == "%d") {
      const std::size_t start = at;
      if (at < line.size() && line[at] == '-') ++at;
      while (at < line.size() && isDigit(line[at])) ++at;
      // Refuses both no characters at all and a lone minus sign, so %d needs at least one digit.
      if (at == start || !isDigit(line[at - 1])) return false;
      // Kept as text, so no integer size can overflow and the digits reappear as they came.
      numbers.emplace_back(line.substr(start, at - start));
      ++i;
    } else if (at >= line.size() || line[at++] != pattern[i]) {
      return false;
    }
  }
  // The whole line must be used up: a known line followed by further text is not a match.
  return at == line.size();
}

const Reason* reasonFor(std::string_view line, std::vector<std::string>& numbers) {
  for (const Reason& reason : kReasons) {
    // A pattern that failed half way may have left numbers behind, which must not reach the next
    // attempt.
    numbers.clear();
    if (matches(reason.line, line, numbers)) return &reason;
  }
  return nullptr;
}

// The innermost live Capture of this thread, not owned; each thread starts with none.
thread_local Capture* gCurrent = nullptr;

// Outside a call of the tool or the package (another binding, C code of the process), a line
// goes to the error stream as the library would put it there, in plain English.
extern "C" void onMessage(int severity, const char* line, void* /*context*/) {
  if (Capture::keep(severity, line)) return;
  // An exception must not pass into the library that called, and building the text can throw for
  // want of memory.
  try {
    const std::string text =
        "kestIO: " + std::string(severity == KEST_MSG_WARNING ? "warning: " : "") +
        plainReason(line != nullptr ? line : "") + "\n";
    (void)std::fputs(text.c_str(), stderr);
  } catch (...) {
    (void)std::fputs(line, stderr);  // no memory for the words: the line as it came
  }
}

}  // namespace

// Substitutes the integers in order of appearance. "KestRead: nombre de valeurs lues erronees 4096
// 1000" yields 4096 and 1000, and so "the image file ends before the plane (4096 values wanted,
// 1000 read)".
std::string plainReason(std::string_view line) {
  std::vector<std::string> numbers;
  const Reason* reason = reasonFor(line, numbers);
  if (reason == nullptr) return "the library refused it";
  std::string words;
  std::size_t next = 0;
  for (std::size_t i = 0; i < reason->words.size(); ++i) {
    if (reason->words.substr(i, 2) == "%d" && next < numbers.size()) {
      words += numbers[next++];
      ++i;
    } else {
      words += reason->words[i];
    }
  }
  return words;
}

bool knownReason(std::string_view line) {
  std::vector<std::string> numbers;
  return reasonFor(line, numbers) != nullptr;
}

// Remembers the capture it covers, so that captures can nest; while this one lives, the outer one
// receives no library lines on the thread.
Capture::Capture() : outer_(gCurrent) { gCurrent = this; }

// Restores the outer capture, which requires captures to end in reverse order and on the thread
// that made them. Messages not taken by then are dropped.
Capture::~Capture() { gCurrent = outer_; }

Capture* Capture::active() noexcept { return gCurrent; }

void Capture::add(Message&& message) noexcept {
  try {
    // Only the last message is compared, so A, A, B, A becomes A twice, B once, A once, and the
    // order is kept. The comparison is on the translated text, so different lines with the same
    // words merge too.
    if (!messages_.empty() && messages_.back().severity == message.severity &&
        messages_.back().text == message.text) {
      // Adds the incoming count, not 1, since an absorbed message may already stand for a run.
      messages_.back().repeats += message.repeats;
    } else {
      messages_.push_back(std::move(message));
    }
  } catch (...) {
    lost_ = true;
  }
}

bool Capture::keep(int severity, const char* line) noexcept {
  Capture* capture = gCurrent;
  if (capture == nullptr) return false;
  try {
    capture->add({severity, plainReason(line != nullptr ? line : ""), 1});
  } catch (...) {
    capture->lost_ = true;  // out of memory: the call's own result still tells
  }
  // True even when the message was lost: a capture was there, so the line must not also go to the
  // error stream.
  return true;
}

std::pair<std::vector<Message>, bool> Capture::take() noexcept {
  // Each exchange leaves an empty list and a cleared flag, so the capture can go on collecting and
  // a loss is reported once.
  return {std::exchange(messages_, {}), std::exchange(lost_, false)};
}

// Goes through add, so a run that continues from the last message here is joined: 3 repeats
// followed by 2 of the same become 5.
void Capture::absorb(std::vector<Message>&& messages, bool lost) noexcept {
  lost_ = lost_ || lost;
  for (Message& message : messages) add(std::move(message));
}

void captureLibraryMessages() {
  static std::once_flag installed;
  // call_once lets several threads ask at the same time; the others wait until the handler is in
  // place.
  std::call_once(installed, [] { (void)KestSetMessageHandler(&onMessage, nullptr); });
}

}  // namespace kestio
