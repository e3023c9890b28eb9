// The maker's own names that the rewrite of package texts replaces or removes on
// a rebranded server, kept in one place.
#pragma once

#include <string_view>

namespace quon::brand {

// The maker's name as it appears in package texts.
inline constexpr std::string_view kMakerName = "Quon";
// The maker's legal name.
inline constexpr std::string_view kMakerLegalName = "Quon, Inc.";
// The maker's support web address (23 characters).
inline constexpr std::string_view kSupportUrl = "https://quon.example/up";
// A partner brand abbreviation and three product-line names (3, 9, 10 and 10
// characters), removed in this order. None contains the maker's name, which the
// rewrite has replaced before they are removed.
inline constexpr std::string_view kRemovedWords[] = {"QPR", "Velkarion", "Tressadyne",
                                                     "Kavelorium"};

// Replacements made only when the manufacturer name is empty.
inline constexpr std::string_view kVersionAttribute = "quonVersion";
inline constexpr std::string_view kRecommends = "Quon recommends";
inline constexpr std::string_view kRecommendsNeutral = "The service provider recommends";

}  // namespace quon::brand
