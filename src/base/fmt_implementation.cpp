// fmt's compiled part, built once for every program here instead of in every
// file that formats (fmt's header-only mode costs each file seconds). Debian
// ships no static libfmt, and the server agent is linked statically, so the
// programs carry their own copy: this file.
#include <fmt/format-inl.h>

// format.h declares these templates without defining them, so that only the
// compiled part instantiates them: the separators of numbers written with
// "{:L}", and the shortest decimal form of a floating-point number.
namespace fmt::detail {
template auto thousands_sep_impl<char>(locale_ref) -> thousands_sep_result<char>;
template auto decimal_point_impl<char>(locale_ref) -> char;
template auto dragonbox::to_decimal<float>(float) noexcept -> dragonbox::decimal_fp<float>;
template auto dragonbox::to_decimal<double>(double) noexcept -> dragonbox::decimal_fp<double>;
}  // namespace fmt::detail
