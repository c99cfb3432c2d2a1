"""Where the keyer's controls stand in its main window, by control number, as
the end-to-end tests click them and read them back."""

TITLE_PREFIX = "MARLIVOX"

# Client coordinates of the controls (x, y, width, height).
FIELDS = {
    17: (320, 280, 50, 20),   # Ton i Hertz
    19: (320, 310, 50, 20),   # Teckenlängd i mS
    21: (320, 340, 800, 20),  # Text du vill sända
    23: (320, 400, 50, 20),   # Ev. bärvåg i mS före texten
    25: (320, 430, 50, 20),   # Pause i mS mellan bärvåg och text
    27: (320, 460, 50, 20),   # Pause i mS mellan sändningarna
    29: (320, 490, 50, 20),   # Antal utsändningar du vill köra
}
BUTTONS = {
    "Spara": (120, 600, 100, 20),
    "Test": (250, 600, 100, 20),
    "Kör": (380, 600, 100, 20),
    "Avsluta": (510, 600, 100, 20),
}
BUTTON_NUMBERS = {36: "Spara", 37: "Test", 38: "Kör", 39: "Avsluta"}
SENT_TEXT_VIEW = (320, 370, 800, 20)
COUNT_VIEW = (320, 520, 50, 20)
STATUS_VIEW = (390, 520, 200, 20)  # where the status stands after a command
# The labels whose text never changes: the banner, the hints and the captions.
STATIC_LABELS = {
    9: (400, 30, 600, 30),
    14: (120, 140, 600, 20),
    15: (120, 170, 600, 20),
    16: (120, 280, 200, 20),
    18: (120, 310, 200, 20),
    20: (120, 340, 200, 20),
    11: (120, 370, 200, 20),
    22: (120, 400, 200, 20),
    24: (120, 430, 200, 20),
    26: (120, 460, 200, 20),
    28: (120, 490, 200, 20),
    12: (120, 520, 200, 20),
}
# The three displays, each a label that is replaced when its text changes. A
# screen reader knows a display by its purpose (its accessible name) and gets
# its text as the description. With each, where it stands; the status moves
# from row to row while a command runs and ends at STATUS_VIEW.
DISPLAYS = {
    8: ("Status", STATUS_VIEW),
    10: ("Aktuell text som sänds just nu", SENT_TEXT_VIEW),
    13: ("Antal körda utsändningar", COUNT_VIEW),
}
