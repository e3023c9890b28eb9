// Finds secrets in a text in one pass, in linear time, whichever way the text
// writes them: as they are, or escaped as JSON writes a string (short escapes,
// "\uXXXX" in either case of hex digits, surrogate pairs, an escaped solidus),
// also when JSON text is quoted inside JSON again, up to six times over, and
// as the trace's own escaping writes a control character or a byte that is
// not UTF-8.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class SecretMasker {
  public:
    // The texts to find; empty ones are ignored.
    explicit SecretMasker(const std::vector<std::string>& secrets);

    // `text` with every stretch that holds a secret in any of its forms
    // replaced by `mask` (overlapping finds as one stretch; a find that lies
    // within copies of `mask` the text already holds stays as it is, as a
    // text masked before shows the mask, not a secret), and of that result
    // at most the first `limit` characters. The text is read only as far as
    // those characters need: a secret that begins before the cut is masked
    // whole, so that no start of one is left at the end. `needed_the_end`, if
    // given, tells whether the result depends on where the text ends (false:
    // any text that begins with `text` gives the same).
    std::string Mask(std::string_view text, std::string_view mask, std::size_t limit,
                     bool* needed_the_end = nullptr) const;

    // `text` with each escape in it that the masker reads (as JSON or the
    // trace writes one) replaced once by what it stands for: what a text that
    // shows as `text` once escaped holds.
    static std::string Decoded(std::string_view text);

  private:
    // A state of the multi-pattern automaton (Aho-Corasick) over bytes.
    struct Node {
        std::vector<std::pair<unsigned char, std::uint32_t>> children;
        std::uint32_t fail = 0;
        // The length of the longest secret that ends here; 0 for none.
        std::uint32_t longest = 0;
        std::uint32_t depth = 0;
    };

    // One masking of one text (secret_masker.cpp).
    class Pass;

    std::uint32_t Child(std::uint32_t state, unsigned char byte) const;
    std::uint32_t Next(std::uint32_t state, unsigned char byte) const;

    std::vector<Node> nodes_;
    // The first bytes of the secrets.
    std::array<bool, 256> starts_{};
    std::size_t longest_secret_ = 0;
};
