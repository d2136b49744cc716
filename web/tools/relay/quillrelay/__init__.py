"""The Quillmar relay program; quill_relay.py beside this package is its entry point."""
