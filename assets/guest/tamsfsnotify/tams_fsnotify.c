// SPDX-License-Identifier: GPL-2.0
/*
 * tams_fsnotify: raises file events in the guest for changes that the host made to the files
 * of its share (virtiofs or 9p), so that inotify and fanotify in the guest and in its
 * containers report them, without any operation that reaches the host.
 *
 * A change made on the host gives no event in the guest: the guest's kernel raises events only
 * for what passes through its own VFS. Every operation that would make it raise one on the
 * shared inode (an open for writing, a change of times, mode, owner or extended attributes, a
 * truncation) also reaches the host's file server, changes the host's file and shows there as
 * a change of its own. This module calls the kernel's fsnotify hooks directly instead.
 *
 * The misc device /dev/tams_fsnotify (mode 0600) takes one ioctl, TAMS_FSNOTIFY_RAISE, with
 * struct tams_fsnotify_req (24 bytes, native byte order):
 *   fd        a descriptor (O_PATH is enough) of the file, or of its folder for entry events
 *   mask      exactly one event: FS_MODIFY, FS_ATTRIB or FS_CLOSE_WRITE on the file itself
 *             (also reported to watches of its folder, with its name), or FS_CREATE, FS_DELETE,
 *             FS_MOVED_FROM or FS_MOVED_TO in the folder about the entry `name`
 *   name_len  the length of the entry's name (entry events), else 0
 *   reserved  0
 *   name      the address of the entry's name (not terminated), for entry events
 * It fails with EPERM without CAP_SYS_ADMIN, EXDEV for a file that is not on a virtiofs or 9p
 * file system, EINVAL for any other mask, a name that is not one path component, or fields
 * that do not fit the event, and ENOTDIR when an entry event's descriptor is not a folder.
 *
 * A second ioctl, TAMS_FSNOTIFY_LOOKUP, with struct tams_fsnotify_lookup (16 bytes): the
 * absolute path at `path` (`path_len` bytes, not terminated, at most PATH_MAX - 1) is looked up
 * afresh, each of its names asked of the file server again (LOOKUP_REVAL) instead of trusted
 * from the guest's cache for as long as the share lets it (virtiofs keeps names for a while: a
 * file the host renamed or replaced still shows under its old name, with its old inode, until
 * then). It gives 0 when the path exists (a final link is not followed), the lookup's error
 * (ENOENT) when it does not, EXDEV when it is not on the share; the same EPERM and EINVAL.
 * An entry event carries the entry's inode when the guest knows the entry (and FS_ISDIR for a
 * folder); otherwise the folder's.
 *
 * On 9p without a cache every look-up makes an inode of its own, so the watches of a file or a
 * folder hold inodes that only the file's number (the host's, through its qid) ties to the one
 * the descriptor names: the events are raised on those watched inodes too (a file's own watches,
 * and the watches of its folder with its name).
 */
#include <linux/file.h>
#include <linux/fs.h>
#include <linux/fsnotify.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/namei.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <uapi/linux/magic.h>

struct tams_fsnotify_req {
	__s32 fd;
	__u32 mask;
	__u32 name_len;
	__u32 reserved;
	__u64 name;
};

#define TAMS_FSNOTIFY_RAISE _IOW('T', 0x46, struct tams_fsnotify_req)

struct tams_fsnotify_lookup {
	__u64 path;
	__u32 path_len;
	__u32 reserved;
};

#define TAMS_FSNOTIFY_LOOKUP _IOW('T', 0x47, struct tams_fsnotify_lookup)

#define SELF_EVENTS (FS_MODIFY | FS_ATTRIB | FS_CLOSE_WRITE)
#define ENTRY_EVENTS (FS_CREATE | FS_DELETE | FS_MOVED_FROM | FS_MOVED_TO)

static bool on_share(const struct dentry *d)
{
	unsigned long magic = d->d_sb->s_magic;

	return magic == FUSE_SUPER_MAGIC || magic == V9FS_MAGIC;
}

/*
 * Calls raise() on each inode of target's 9p file system, other than target, that stands for
 * the same file and is watched.
 */
static void for_each_alias(struct inode *target, void (*raise)(struct inode *, void *), void *arg)
{
	struct super_block *sb = target->i_sb;
	struct inode *inode, *held = NULL;

	if (sb->s_magic != V9FS_MAGIC)
		return;
	spin_lock(&sb->s_inode_list_lock);
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
		if (inode == target || inode->i_ino != target->i_ino ||
		    ((inode->i_mode ^ target->i_mode) & S_IFMT) ||
		    !rcu_access_pointer(inode->i_fsnotify_marks))
			continue;
		spin_lock(&inode->i_lock);
		if (inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		/* Held, it stays on the list while the lock is let go. */
		__iget(inode);
		spin_unlock(&inode->i_lock);
		spin_unlock(&sb->s_inode_list_lock);
		iput(held);
		raise(inode, arg);
		held = inode;
		cond_resched();
		spin_lock(&sb->s_inode_list_lock);
	}
	spin_unlock(&sb->s_inode_list_lock);
	iput(held);
}

struct self_event {
	u32 mask;
	struct inode *child;
	const struct qstr *name;
};

static void raise_on_file(struct inode *alias, void *arg)
{
	fsnotify_inode(alias, ((struct self_event *)arg)->mask);
}

static void raise_on_folder(struct inode *alias, void *arg)
{
	struct self_event *e = arg;

	/* As __fsnotify_parent() reports to a watched folder: the child, with its name. */
	fsnotify(e->mask | FS_EVENT_ON_CHILD, e->child, FSNOTIFY_EVENT_INODE, alias, e->name,
		 e->child, 0);
}

static long raise_self(struct file *f, u32 mask)
{
	struct dentry *d = f->f_path.dentry;
	struct name_snapshot name;
	struct self_event e;
	struct dentry *parent;

	if (d_is_negative(d))
		return -ENOENT;
	/* As fsnotify_file() does, which leaves O_PATH descriptors out. */
	fsnotify_parent(d, mask, &f->f_path, FSNOTIFY_EVENT_PATH);
	if (d->d_sb->s_magic != V9FS_MAGIC)
		return 0;
	e.child = d_inode(d);
	e.mask = mask | (S_ISDIR(e.child->i_mode) ? FS_ISDIR : 0);
	e.name = NULL;
	for_each_alias(e.child, raise_on_file, &e);
	parent = dget_parent(d);
	if (parent != d && d_really_is_positive(parent)) {
		take_dentry_name_snapshot(&name, d);
		e.name = &name.name;
		for_each_alias(d_inode(parent), raise_on_folder, &e);
		release_dentry_name_snapshot(&name);
	}
	dput(parent);
	return 0;
}

struct entry_event {
	u32 mask;
	struct inode *data;
	const struct qstr *name;
};

static void raise_in_folder(struct inode *alias, void *arg)
{
	struct entry_event *e = arg;

	fsnotify_name(e->mask, e->data, FSNOTIFY_EVENT_INODE, alias, e->name, 0);
}

static long raise_entry(struct file *dir, u32 mask, const struct tams_fsnotify_req *r)
{
	struct dentry *parent = dir->f_path.dentry;
	char name[NAME_MAX + 1];
	struct dentry *child;
	struct inode *data;
	struct qstr q;

	if (!d_is_dir(parent))
		return -ENOTDIR;
	if (r->name_len == 0 || r->name_len > NAME_MAX)
		return -EINVAL;
	if (copy_from_user(name, u64_to_user_ptr(r->name), r->name_len))
		return -EFAULT;
	name[r->name_len] = '\0';
	if (strlen(name) != r->name_len || strchr(name, '/') || !strcmp(name, ".") ||
	    !strcmp(name, ".."))
		return -EINVAL;
	q = (struct qstr)QSTR_INIT(name, r->name_len);
	/* The entry as the guest knows it, if it does (the dentry cache only: no lookup). */
	child = d_hash_and_lookup(parent, &q);
	if (IS_ERR(child))
		child = NULL;
	data = d_inode(parent);
	if (child && d_really_is_positive(child)) {
		data = d_inode(child);
		if (S_ISDIR(data->i_mode))
			mask |= FS_ISDIR;
	}
	fsnotify_name(mask, data, FSNOTIFY_EVENT_INODE, d_inode(parent), &q, 0);
	{
		struct entry_event e = { .mask = mask, .data = data, .name = &q };

		for_each_alias(d_inode(parent), raise_in_folder, &e);
	}
	dput(child);
	return 0;
}

static long lookup_afresh(unsigned long arg)
{
	struct tams_fsnotify_lookup r;
	struct path path;
	char *name;
	long err;

	if (copy_from_user(&r, (void __user *)arg, sizeof(r)))
		return -EFAULT;
	if (r.reserved || r.path_len == 0 || r.path_len >= PATH_MAX)
		return -EINVAL;
	name = kmalloc(r.path_len + 1, GFP_KERNEL);
	if (!name)
		return -ENOMEM;
	err = -EFAULT;
	if (copy_from_user(name, u64_to_user_ptr(r.path), r.path_len))
		goto out;
	name[r.path_len] = '\0';
	err = -EINVAL;
	if (name[0] != '/' || strlen(name) != r.path_len)
		goto out;
	err = kern_path(name, LOOKUP_REVAL, &path);
	if (err)
		goto out;
	err = on_share(path.dentry) ? 0 : -EXDEV;
	path_put(&path);
out:
	kfree(name);
	return err;
}

static long tams_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct tams_fsnotify_req r;
	struct file *f;
	long err;

	if (cmd != TAMS_FSNOTIFY_RAISE && cmd != TAMS_FSNOTIFY_LOOKUP)
		return -ENOTTY;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (cmd == TAMS_FSNOTIFY_LOOKUP)
		return lookup_afresh(arg);
	if (copy_from_user(&r, (void __user *)arg, sizeof(r)))
		return -EFAULT;
	if (r.reserved || hweight32(r.mask) != 1 || !(r.mask & (SELF_EVENTS | ENTRY_EVENTS)))
		return -EINVAL;
	f = fget_raw(r.fd);
	if (!f)
		return -EBADF;
	if (!on_share(f->f_path.dentry))
		err = -EXDEV;
	else if (r.mask & SELF_EVENTS)
		err = (r.name_len || r.name) ? -EINVAL : raise_self(f, r.mask);
	else
		err = raise_entry(f, r.mask, &r);
	fput(f);
	return err;
}

static const struct file_operations tams_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = tams_ioctl,
	.compat_ioctl = compat_ptr_ioctl,
};

static struct miscdevice tams_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "tams_fsnotify",
	.fops = &tams_fops,
	.mode = 0600,
};

module_misc_device(tams_dev);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("File events for the host's changes to its shared files");
