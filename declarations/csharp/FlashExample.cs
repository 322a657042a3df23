// The smallest update loop: open the port, start the update, poll until it ends, read the result.
//   FlashExample.exe PORT LOADER.hex FIRMWARE.hex     exit 0 when the firmware is in
using System;
using System.Threading;

public static class FlashExample
{
    public static int Main(string[] args)
    {
        if (args.Length != 3)
        {
            Console.Error.WriteLine("usage: FlashExample PORT LOADER.hex FIRMWARE.hex");
            return 2;
        }
        Ostrana.open_comx(int.Parse(args[0]));
        if (Ostrana.start_update(args[1], args[2]) != 0)
        {
            Console.Error.WriteLine("an update or the exercise is already at work");
            return 1;
        }
        // Poll until state 5 (done) or negative (that phase failed). error() returns the result
        // once: read it at the end. Only with the port not open does the state stay 1 with result -2,
        // so in phase 1 it is read (and kept) until it shows.
        int state, taken = Ostrana.ResultNone;
        while ((state = Ostrana.update_state()) != Ostrana.StateDone && state >= 0)
        {
            if (state == Ostrana.StateLoader && taken == Ostrana.ResultNone && (taken = Ostrana.error()) == Ostrana.ResultPort)
                break;
            Console.WriteLine("phase {0}: {1} %", state, Ostrana.update_progress());
            Thread.Sleep(200);
        }
        int result = Ostrana.error();
        if (result == Ostrana.ResultNone) result = taken;
        Ostrana.close_comx();
        Console.WriteLine("state {0}, result {1}", Ostrana.update_state(), result);
        return state == Ostrana.StateDone && result == Ostrana.ResultDone ? 0 : 1;
    }
}
