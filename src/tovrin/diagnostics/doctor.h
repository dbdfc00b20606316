#pragma once
// Environment diagnostics: which runtime components load, which versions are installed,
// what the tensor runtime says about CUDA, which device a scan would use, which model the
// system uses and whether a model-hub token is stored. Loads no model and makes no network
// traffic.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovrin/model/device.h"

namespace tovrin {

// The diagnostics record: labelled text values in a fixed order (see collect_doctor_info).
using DoctorInfo = std::vector<std::pair<std::string, std::string>>;

// The value of `key`, or nullptr when the record has no such key.
const std::string* doctor_value(const DoctorInfo& info, std::string_view key);

// A runtime component and how to load it. `load` initialises the component's library and
// makes it do one small real thing; it throws when the component cannot be used.
struct RuntimeComponent {
  std::string identifier;
  std::function<void()> load;
};

// The components a scan needs, in the order they are tried.
inline constexpr std::array<std::string_view, 6> DOCTOR_COMPONENTS = {
    "tensor_runtime", "model_runtime", "device_placement",
    "quantisation",   "image_library", "video_library"};

// The real loaders of DOCTOR_COMPONENTS, in that order.
std::vector<RuntimeComponent> default_runtime_components();

// Loads one of DOCTOR_COMPONENTS by identifier; throws ValueError for an unknown one.
void load_runtime_component(std::string_view identifier);

// Names under which the installed-version lookup knows the components whose versions the
// record lists.
inline constexpr const char* MODEL_RUNTIME_DISTRIBUTION = "tovrin-vlm";
inline constexpr const char* DEVICE_PLACEMENT_DISTRIBUTION = "tovrin-vlm-placement";
inline constexpr const char* QUANTISATION_DISTRIBUTION = "tovrin-vlm-nf4";

// The installed-version lookup: the version of a named runtime component, or nullopt when
// no component of that name is installed in this program.
using VersionLookup = std::function<std::optional<std::string>(const std::string&)>;
std::optional<std::string> installed_version(const std::string& distribution);

// The installed version of `distribution`, or "not installed". Other failures of the
// lookup propagate.
std::string _version(const std::string& distribution,
                     const VersionLookup& lookup = installed_version);

// Everything collect_doctor_info asks the machine; tests replace any of it.
struct DoctorCollaborators {
  std::vector<RuntimeComponent> components;
  // Loads the tensor runtime for the queries that follow (not guarded).
  std::function<void()> load_tensor_runtime;
  // The version text the tensor runtime reports about itself.
  std::function<std::string()> tensor_runtime_version;
  // The CUDA version the tensor runtime was built with; nullopt for a build without CUDA.
  std::function<std::optional<std::string>()> tensor_runtime_cuda_version;
  std::function<std::string()> runtime_version;
  std::function<std::string()> operating_system;
  VersionLookup version_lookup;
  // Never null.
  const CudaQueries* cuda = nullptr;
  // Whether a model-hub access token is stored; only presence is ever asked. Throwing
  // means the lookup itself failed.
  std::function<bool()> token_stored;
};

DoctorCollaborators default_doctor_collaborators();

// The sixteen-entry diagnostics record. Throws what loading the tensor runtime throws, and
// any failure of select_device other than DeviceSelectionError.
DoctorInfo collect_doctor_info(const std::string& device = "auto");
DoctorInfo collect_doctor_info(const std::string& device, const DoctorCollaborators& with);

// One line per entry: the key padded to the longest key, " : ", the value; lines joined
// with "\n", none after the last. Throws ValueError for an empty record.
std::string format_doctor_info(const DoctorInfo& info);

}  // namespace tovrin
