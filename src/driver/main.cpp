#include <cstdio>
#include <optional>
#include <string>

#include "driver/batch.h"
#include "platform/files.h"

int main()
{
    // Without the executable's folder there is no texture folder to work on, and no other
    // folder may stand in for it.
    std::optional<std::string> folder = exe_folder();
    if (!folder) {
        std::fputs("Failed to find the folder of the executable\n", stderr);
        return 0;
    }
    return run_batch(*folder + "/DazIruv2/");
}
