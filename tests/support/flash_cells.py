"""The simulator's flash dump (ostrana-sim --flash-out) and an image's blocks as the same cells:
{(word address, 0 for the low byte or 1 for the high byte): byte}, so that the two compare whole."""


def cells_of_blocks(blocks):
    """The cells that blocks [(word address, data bytes), ...] fill, low byte first."""
    cells = {}
    for address, data in blocks:
        for i, b in enumerate(data):
            cells[(address + i // 2, i % 2)] = b
    return cells


def cells_of_dump(text):
    """The cells of a flash dump: a line per run, "<hex word address> <hex bytes, low byte first>"."""
    cells = {}
    for line in text.split("\n"):
        if line.strip():
            address, data = line.split()
            cells.update(cells_of_blocks([(int(address, 16), bytes.fromhex(data))]))
    return cells
