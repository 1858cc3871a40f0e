"""A small X client for the X11 tests: an undecorated window of a given
colour and place with a text field on top, focused. It prints one line per
thing that happens, flushed at once:
  ready                         mapped and focused
  text <JSON string>            the field's text changed
  key <keysym> <state>          a key went down (state: X modifier bits)
  button <number> <x> <y>       a button went down, at root coordinates
Usage: x_client.py COLOUR WIDTHxHEIGHT+X+Y
"""
import json
import sys
import tkinter as tk

colour, geometry = sys.argv[1], sys.argv[2]
root = tk.Tk()
root.overrideredirect(True)
root.geometry(geometry)
root.configure(background=colour, cursor="")
text = tk.StringVar()
field = tk.Entry(root, textvariable=text, font=("WenQuanYi Micro Hei", 12))
field.pack(side=tk.TOP, fill=tk.X)


def say(line):
    print(line, flush=True)


text.trace_add("write", lambda *_: say("text " + json.dumps(text.get())))
field.bind("<KeyPress>", lambda e: say(f"key {e.keysym} {e.state}"))
root.bind_all("<ButtonPress>", lambda e: say(f"button {e.num} {e.x_root} {e.y_root}"))
ready = []


def focused(_):
    if not ready:
        ready.append(True)
        say("ready")


field.bind("<FocusIn>", focused)
root.update()
field.focus_force()
root.mainloop()
