.pragma library
// The look's colours and sizes, shared by the delegates.
var ground = "#11151e"
var groundTop = "#1d2230"
var panel = "#22293c"
var field = "#151a26"
var gold = "#ecdcb4"
var text = "#ffffff"
var secondary = "#c4c9d6"
var focusRing = "#f8ee29"
var disabledOpacity = 0.4
var minimumText = 16
var radius = 14
var serifFamily = "Noto Serif Display"
