# The modules under src/ and, for each, the other modules whose headers it may include. Both the
# include paths of the module libraries (CMakeLists.txt) and the include check
# (check_includes.cmake) are made from this table, so a new module is one more line here, e.g.
# set(palettise_module_uses_coded image) with coded added to the list. A module's library target
# has the module's name.
#
# A wing is a folder inside a module with a rule of its own (optimiser/fast, optimiser/thorough): its files belong to
# the wing, not to the module, and are built into the module's library. A use is a module or a
# wing (any of its headers) or a single header, named by its path under src/: that is how a wing
# lets the rest of its module see its public headers alone, and how it sees only the few headers
# of its module it builds on.
set(palettise_modules image coded platform optimiser optimiser/fast optimiser/thorough report
    driver)
set(palettise_module_uses_image "")
set(palettise_module_uses_coded image)
set(palettise_module_uses_platform "")
set(palettise_module_uses_optimiser image platform
    optimiser/fast/fitting_fast.h optimiser/fast/kernels/fitting_kernels.h)
set(palettise_module_uses_optimiser/fast image optimiser/coding.h optimiser/texture_job.h)
set(palettise_module_uses_optimiser/thorough image platform optimiser optimiser/fast/fitting_fast.h)
set(palettise_module_uses_report image coded)
set(palettise_module_uses_driver image coded platform optimiser optimiser/thorough/thorough.h report)
