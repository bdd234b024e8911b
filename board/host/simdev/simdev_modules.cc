// Host board: every simulated module. A module lives in its own file and
// adds its factory here.
#include "simdev_core.h"

namespace simdev {

std::unique_ptr<Module> make_mem_module();
std::unique_ptr<Module> make_msys_module();
std::unique_ptr<Module> make_sys_module();
std::unique_ptr<Module> make_poll_module();
std::unique_ptr<Module> make_sensor_module();
std::unique_ptr<Module> make_vif_module();
std::unique_ptr<Module> make_vpe_module();
std::unique_ptr<Module> make_venc_module();
std::unique_ptr<Module> make_rgn_module();
std::unique_ptr<Module> make_isp_fe_module();
std::unique_ptr<Module> make_isp_api_module();
std::unique_ptr<Module> make_ao_module();
std::unique_ptr<Module> make_ai_module();

std::vector<ModuleFactory> module_factories() {
    return {
        make_mem_module,
        make_msys_module,
        make_sys_module,
        make_poll_module,
        make_sensor_module,
        make_vif_module,
        make_vpe_module,
        make_venc_module,
        make_rgn_module,
        make_isp_fe_module,
        make_isp_api_module,
        // The speaker plays before the microphones capture what it played.
        make_ao_module,
        make_ai_module,
    };
}

}  // namespace simdev
