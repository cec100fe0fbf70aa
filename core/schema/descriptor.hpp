#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

/// Compile-time descriptors of the payload records. The record table's
/// generator specialises `RecordTraits` for every record and `EnumTraits`
/// for every unit enum; codecs, schemas and bindings are written once,
/// generic over these descriptors.
namespace kivo::core::schema {

/// Which typed entries a record has (A: encode postcard, encode JSON and
/// decode; B and C: decode only; None: no codec instance).
enum class CodecGroup : std::uint8_t { A, B, C, None };

/// One field of a record, in declaration order.
template <class T, class M>
struct FieldDesc {
  using Owner = T;
  using Type = M;
  std::string_view name;
  M T::*member;
  std::string_view doc;
  /// The field's default as JSON text ("0"); empty when it has none. A field
  /// with a default may be absent from a JSON object; the zero-initialised
  /// member is the default.
  std::string_view default_json{};
};

template <class T, class M>
constexpr FieldDesc<T, M> field(std::string_view name, M T::*member, std::string_view doc) {
  return {name, member, doc};
}

template <class T, class M>
constexpr FieldDesc<T, M> field(std::string_view name, M T::*member, std::string_view doc,
                                std::string_view default_json) {
  return {name, member, doc, default_json};
}

/// Specialised per record by generated code with:
///   static constexpr std::uint16_t id;            // 0 for id-less sub-records
///   static constexpr std::string_view name;       // "ImuData"
///   static constexpr std::string_view type_path;  // "kivo_core::schemas::generated::imu_data::ImuData"
///   static constexpr std::string_view schema_name;
///   static constexpr std::string_view json_name;  // "struct ImuData" in codec errors
///   static constexpr std::string_view struct_len_text;  // "struct ImuData with 7 elements"
///   static constexpr std::string_view doc;
///   static constexpr CodecGroup group;
///   static constexpr auto fields = std::make_tuple(field("a", &ImuData::a, "..."), ...);
///
/// `Lazy` is always void. Generated specialisations are partial over it and
/// build their field tuple with `make_fields<Lazy>`, so a tuple is only
/// instantiated in translation units that use that record's traits; this
/// keeps the record header cheap to include. Hand-written full
/// specialisations (`RecordTraits<X>`) work as well.
template <class T, class Lazy = void>
struct RecordTraits;

/// The field tuple of a record; dependent on `Lazy` so that building it is
/// deferred until the traits are used.
template <class Lazy, class... Fs>
constexpr std::tuple<Fs...> make_fields(const Fs&... fields) {
  return std::tuple<Fs...>(fields...);
}

/// Specialised per unit enum: `name`, `type_path`, `schema_name`, `doc`,
/// `static constexpr std::array<std::pair<E, std::string_view>, N> variants` in index order
/// and `static constexpr std::array<std::string_view, N> variant_docs` beside them.
template <class E>
struct EnumTraits;

template <class T>
concept Record = requires { RecordTraits<T>::fields; };

template <class E>
concept UnitEnum = std::is_enum_v<E> && requires { EnumTraits<E>::variants; };

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_std_array : std::false_type {};
template <class T, std::size_t N>
struct is_std_array<std::array<T, N>> : std::true_type {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

/// Calls `f(field_desc)` for every field of record T, in declaration order.
template <Record T, class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... fd) { (f(fd), ...); }, RecordTraits<T>::fields);
}

template <Record T>
inline constexpr std::size_t field_count = std::tuple_size_v<decltype(RecordTraits<T>::fields)>;

}  // namespace kivo::core::schema
