#include <cstdio>
#include <string_view>

namespace vireo {
extern const std::string_view kLicenseListing;
}

int main() {
  std::fwrite(vireo::kLicenseListing.data(), 1, vireo::kLicenseListing.size(), stdout);
  return 0;
}
