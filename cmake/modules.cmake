# The modules under src/ and, for each, the other modules whose headers it may include. Both the
# include paths of the module libraries (CMakeLists.txt) and the include check
# (check_includes.cmake) are made from this table, so a new module is one more line here, e.g.
# set(palettise_module_uses_coded image) with coded added to the list. A module's library target
# has the module's name.
set(palettise_modules image coded platform optimiser driver)
set(palettise_module_uses_image "")
set(palettise_module_uses_coded image)
set(palettise_module_uses_platform "")
set(palettise_module_uses_optimiser image platform)
set(palettise_module_uses_driver image coded platform optimiser)
