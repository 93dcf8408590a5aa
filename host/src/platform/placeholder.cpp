// Keeps host_core non-empty until its first module lands.
namespace qmh::platform {}
