# The src/ folders built as modules (base is built separately, first) and what each links.
# Static libraries may depend on each other in a cycle; CMake repeats them on the link line.
set(ZANU_MODULES platform net core panes terminal launch gateway agent mitm)
set(ZANU_DEPS_platform)
set(ZANU_DEPS_net)
set(ZANU_DEPS_core net platform panes agent launch gateway mitm)
set(ZANU_DEPS_panes net core platform launch gateway agent mitm)
set(ZANU_DEPS_terminal net core platform)
set(ZANU_DEPS_launch net core platform panes gateway agent mitm)
set(ZANU_DEPS_gateway net core panes)
set(ZANU_DEPS_agent net core panes)
set(ZANU_DEPS_mitm net core gateway)
